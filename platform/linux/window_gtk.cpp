// The window on Linux: GTK 3 with a WebKitGTK web view, built as a module that the client loads
// only when it shows a window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/window.h"

namespace platform {

namespace {

class GtkWebWindow final : public Window {
 public:
  GtkWebWindow(bool debug) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkWebWindow*>(self)->window_ = nullptr;
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
    view_ = webkit_web_view_new();
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
    webkit_settings_set_enable_developer_extras(settings, debug);
    // The page is small and flat: drawn by the CPU it costs well under half of what compositing
    // through OpenGL costs where that GL runs in software (virtual machines, remote desktops,
    // a machine without its GPU driver), and little more where it does not.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window_), view_);
    gtk_widget_grab_focus(view_);
  }

  ~GtkWebWindow() override {
    if (window_) gtk_widget_destroy(window_);
    while (gtk_events_pending()) gtk_main_iteration_do(false);
  }

  void setTitle(const std::string& title) override { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }

  void setSize(int width, int height, SizeHint hint) override {
    gtk_window_set_resizable(GTK_WINDOW(window_), hint != SizeHint::Fixed);
    if (hint == SizeHint::Fixed) {
      gtk_widget_set_size_request(window_, width, height);
    } else {
      gtk_window_resize(GTK_WINDOW(window_), width, height);
    }
  }

  void navigate(const std::string& url) override {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url.c_str());
  }

  void run() override {
    gtk_widget_show_all(window_);
    gtk_main();
  }

  void dispatch(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        heap, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void terminate() override {
    if (gtk_main_level() > 0) gtk_main_quit();
  }

 private:
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
};

}  // namespace

}  // namespace platform

// Entry point of this loadable module (see window_loader.cpp).
extern "C" __attribute__((visibility("default"))) platform::Window* dv_create_window(bool debug) {
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new platform::GtkWebWindow(debug);
}
