// libcurl, bound on first use. On Linux the library drags in some twenty more (LDAP, Kerberos,
// GnuTLS, SSH...), which cost a start-up that only serves the local page far more than all its
// own work. The functions the client calls are defined here and forward to the library, which
// is opened the first time one of them runs.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

void* library() {
  static void* handle = [] {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "libcurl cannot be loaded: %s\n", ::dlerror());
      std::abort();  // every HTTP feature depends on it; the set-up script installs it
    }
    return h;
  }();
  return handle;
}

template <class F>
F bind(const char* name) {
  void* sym = ::dlsym(library(), name);
  if (!sym) {
    std::fprintf(stderr, "libcurl lacks %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(sym);
}

#define DV_FORWARD(ret, name, params, args)            \
  extern "C" ret name params {                         \
    static auto real = bind<ret(*) params>(#name);     \
    return real args;                                  \
  }

}  // namespace

DV_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
DV_FORWARD(CURL*, curl_easy_init, (void), ())
DV_FORWARD(void, curl_easy_cleanup, (CURL * h), (h))
DV_FORWARD(void, curl_easy_reset, (CURL * h), (h))
DV_FORWARD(const char*, curl_easy_strerror, (CURLcode c), (c))
DV_FORWARD(curl_slist*, curl_slist_append, (curl_slist * l, const char* s), (l, s))
DV_FORWARD(void, curl_slist_free_all, (curl_slist * l), (l))
DV_FORWARD(CURLSH*, curl_share_init, (void), ())
DV_FORWARD(CURLSHcode, curl_share_cleanup, (CURLSH * s), (s))
DV_FORWARD(CURLM*, curl_multi_init, (void), ())
DV_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * m), (m))
DV_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h))
DV_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h))
DV_FORWARD(CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running))
DV_FORWARD(CURLMcode, curl_multi_poll, (CURLM * m, curl_waitfd* fds, unsigned n, int ms, int* ret), (m, fds, n, ms, ret))
DV_FORWARD(CURLMcode, curl_multi_wakeup, (CURLM * m), (m))
DV_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * m, int* left), (m, left))
DV_FORWARD(CURLU*, curl_url, (void), ())
DV_FORWARD(void, curl_url_cleanup, (CURLU * u), (u))
DV_FORWARD(CURLUcode, curl_url_set, (CURLU * u, CURLUPart part, const char* text, unsigned flags), (u, part, text, flags))
DV_FORWARD(CURLUcode, curl_url_get, (CURLU * u, CURLUPart part, char** out, unsigned flags), (u, part, out, flags))
DV_FORWARD(void, curl_free, (void* p), (p))

// The variadic ones take one argument after the option: a long, a pointer or a curl_off_t, all
// passed as one machine word, so the word is handed on unchanged. The option enums are int-sized
// and not promoted, which clang cannot see (libcurl itself starts its va_list the same way).
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
extern "C" CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  static auto real = bind<CURLcode (*)(CURL*, CURLoption, ...)>("curl_easy_setopt");
  va_list ap;
  va_start(ap, opt);
  void* word = va_arg(ap, void*);
  va_end(ap);
  return real(h, opt, word);
}

extern "C" CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  static auto real = bind<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return real(h, info, out);
}

extern "C" CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption opt, ...) {
  static auto real = bind<CURLSHcode (*)(CURLSH*, CURLSHoption, ...)>("curl_share_setopt");
  va_list ap;
  va_start(ap, opt);
  void* word = va_arg(ap, void*);
  va_end(ap);
  return real(s, opt, word);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
