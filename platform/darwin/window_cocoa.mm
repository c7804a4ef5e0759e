// The window on macOS: an NSWindow hosting a WKWebView.
#import <Cocoa/Cocoa.h>
#import <WebKit/WebKit.h>

#include "platform/window.h"

@interface DVWindowDelegate : NSObject <NSWindowDelegate>
@end
@implementation DVWindowDelegate
- (void)windowWillClose:(NSNotification*)note {
  [NSApp stop:nil];
  // stop: takes effect after the next event; post one so run returns at once.
  NSEvent* e = [NSEvent otherEventWithType:NSEventTypeApplicationDefined location:NSZeroPoint modifierFlags:0
                                 timestamp:0 windowNumber:0 context:nil subtype:0 data1:0 data2:0];
  [NSApp postEvent:e atStart:YES];
}
@end

namespace platform {
namespace {

class CocoaWebWindow final : public Window {
 public:
  explicit CocoaWebWindow(bool debug) {
    [NSApplication sharedApplication];
    [NSApp setActivationPolicy:NSApplicationActivationPolicyRegular];
    window_ = [[NSWindow alloc] initWithContentRect:NSMakeRect(0, 0, 390, 645)
                                          styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                                    NSWindowStyleMaskMiniaturizable
                                            backing:NSBackingStoreBuffered
                                              defer:NO];
    delegate_ = [DVWindowDelegate new];
    [window_ setDelegate:delegate_];
    WKWebViewConfiguration* conf = [WKWebViewConfiguration new];
    if (debug) [conf.preferences setValue:@YES forKey:@"developerExtrasEnabled"];
    view_ = [[WKWebView alloc] initWithFrame:NSZeroRect configuration:conf];
    [window_ setContentView:view_];
  }
  ~CocoaWebWindow() override { [window_ close]; }

  void setTitle(const std::string& title) override {
    [window_ setTitle:[NSString stringWithUTF8String:title.c_str()]];
  }
  void setSize(int width, int height, SizeHint hint) override {
    NSUInteger style = [window_ styleMask];
    if (hint == SizeHint::Fixed)
      style &= ~NSWindowStyleMaskResizable;
    else
      style |= NSWindowStyleMaskResizable;
    [window_ setStyleMask:style];
    [window_ setContentSize:NSMakeSize(width, height)];
    [window_ center];
  }
  void navigate(const std::string& url) override {
    NSURL* u = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
    [view_ loadRequest:[NSURLRequest requestWithURL:u]];
  }
  void run() override {
    [window_ makeKeyAndOrderFront:nil];
    [NSApp activateIgnoringOtherApps:YES];
    [NSApp run];
  }
  void dispatch(std::function<void()> fn) override {
    auto* heap = new std::function<void()>(std::move(fn));
    dispatch_async(dispatch_get_main_queue(), ^{
      (*heap)();
      delete heap;
    });
  }
  void terminate() override { [delegate_ windowWillClose:nil]; }

 private:
  NSWindow* window_;
  WKWebView* view_;
  DVWindowDelegate* delegate_;
};

}  // namespace

std::unique_ptr<Window> Window::create(bool debug) { return std::make_unique<CocoaWebWindow>(debug); }

}  // namespace platform
