// libcurl, loaded the first time the update service calls it.
//
// The update service is the only user of libcurl, and the first check comes
// 30 s after start; linked into the executable, libcurl and the libraries it
// brings (a second TLS library, LDAP, SASL, SSH, RTMP) cost every start about
// 8 ms of loading and relocating before main, on the way to the window. So the
// executable does not link it: the functions the update service calls are
// defined here, and the first call of any of them loads the library and finds
// all of them in it.
//
// When the library cannot be loaded, or lacks one of them, every call fails as
// libcurl's own calls fail when they cannot start (a null handle,
// CURLE_FAILED_INIT), and curl_easy_strerror names the reason, so that the
// update check reports it like any other transport failure.

// The functions are defined here under their own names; curl.h's type-checking
// macros would replace those names.
//
// They are hidden. The executable exports its symbols (GTK's link flags ask
// for that), and libcurl, once loaded, would otherwise bind its own internal
// calls of these functions to the ones here. The system headers that curl.h
// includes come first, so that only libcurl's declarations are hidden.
#define CURL_DISABLE_TYPECHECK
#include <limits.h>
#include <stdio.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop
#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

struct Curl {
  // What the first call found: each function of libcurl, or the reason why
  // there are none.
  std::string failure;
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_share_init) share_init = nullptr;
  decltype(&curl_share_setopt) share_setopt = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;

  bool loaded() const { return failure.empty(); }
};

constexpr const char* kLibrary = "libcurl.so.4";

template <typename Function>
bool find(void* library, const char* name, Function& into, std::string& failure) {
  if (!failure.empty()) return false;
  into = reinterpret_cast<Function>(dlsym(library, name));
  if (!into) failure = std::string(kLibrary) + " has no " + name;
  return into != nullptr;
}

Curl load() {
  Curl curl;
  // Kept for the life of the process: handles of it may live until the end.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    curl.failure = "libcurl cannot be loaded: " + std::string(why ? why : kLibrary);
    return curl;
  }
  std::string& failure = curl.failure;
  find(library, "curl_global_init", curl.global_init, failure);
  find(library, "curl_free", curl.free, failure);
  find(library, "curl_slist_append", curl.slist_append, failure);
  find(library, "curl_slist_free_all", curl.slist_free_all, failure);
  find(library, "curl_easy_init", curl.easy_init, failure);
  find(library, "curl_easy_setopt", curl.easy_setopt, failure);
  find(library, "curl_easy_perform", curl.easy_perform, failure);
  find(library, "curl_easy_getinfo", curl.easy_getinfo, failure);
  find(library, "curl_easy_cleanup", curl.easy_cleanup, failure);
  find(library, "curl_easy_strerror", curl.easy_strerror, failure);
  find(library, "curl_share_init", curl.share_init, failure);
  find(library, "curl_share_setopt", curl.share_setopt, failure);
  find(library, "curl_multi_init", curl.multi_init, failure);
  find(library, "curl_multi_add_handle", curl.multi_add_handle, failure);
  find(library, "curl_multi_remove_handle", curl.multi_remove_handle, failure);
  find(library, "curl_multi_perform", curl.multi_perform, failure);
  find(library, "curl_multi_poll", curl.multi_poll, failure);
  find(library, "curl_multi_wakeup", curl.multi_wakeup, failure);
  find(library, "curl_multi_info_read", curl.multi_info_read, failure);
  find(library, "curl_multi_cleanup", curl.multi_cleanup, failure);
  find(library, "curl_url", curl.url, failure);
  find(library, "curl_url_set", curl.url_set, failure);
  find(library, "curl_url_get", curl.url_get, failure);
  find(library, "curl_url_cleanup", curl.url_cleanup, failure);
  return curl;
}

// Loaded once, by whichever thread calls first; the others wait for it.
const Curl& curl() {
  static const Curl loaded = load();
  return loaded;
}

}  // namespace

CURLcode curl_global_init(long flags) {
  return curl().loaded() ? curl().global_init(flags) : CURLE_FAILED_INIT;
}

void curl_free(void* p) {
  if (curl().loaded()) curl().free(p);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return curl().loaded() ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (curl().loaded()) curl().slist_free_all(list);
}

CURL* curl_easy_init() {
  return curl().loaded() ? curl().easy_init() : nullptr;
}

// The three functions that take one argument more keep libcurl's own
// signatures, whose last named parameter is an enumeration. Clang reads the
// standard as leaving va_start undefined after a parameter whose type an
// argument would be promoted from; the compilers and the one ABI this file is
// built for find the variable arguments in the call's register save area,
// whatever that parameter's type, as libcurl's own definitions rely on.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// libcurl reads an option's one argument by the option's type, which its
// number tells; it is passed on as that type.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().loaded()) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = curl().easy_setopt(handle, option, va_arg(arguments, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = curl().easy_setopt(handle, option, va_arg(arguments, curl_off_t));
  } else {
    // Objects, strings, lists, callbacks' data, functions and blobs.
    code = curl().easy_setopt(handle, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

CURLcode curl_easy_perform(CURL* handle) {
  return curl().loaded() ? curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!curl().loaded()) return CURLE_FAILED_INIT;
  va_list arguments;
  va_start(arguments, info);
  const CURLcode code = curl().easy_getinfo(handle, info, va_arg(arguments, void*));
  va_end(arguments);
  return code;
}

void curl_easy_cleanup(CURL* handle) {
  if (curl().loaded()) curl().easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().loaded() ? curl().easy_strerror(code) : curl().failure.c_str();
}

CURLSH* curl_share_init() {
  return curl().loaded() ? curl().share_init() : nullptr;
}

// What to share is an int; the lock functions and their data are pointers.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  if (!curl().loaded()) return CURLSHE_NOT_BUILT_IN;
  va_list arguments;
  va_start(arguments, option);
  CURLSHcode code;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = curl().share_setopt(share, option, va_arg(arguments, int));
  } else {
    code = curl().share_setopt(share, option, va_arg(arguments, void*));
  }
  va_end(arguments);
  return code;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

CURLM* curl_multi_init() {
  return curl().loaded() ? curl().multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return curl().loaded() ? curl().multi_add_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return curl().loaded() ? curl().multi_remove_handle(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return curl().loaded() ? curl().multi_perform(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd* extra, unsigned int count,
                          int timeout_ms, int* ready) {
  return curl().loaded() ? curl().multi_poll(multi, extra, count, timeout_ms, ready)
                         : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return curl().loaded() ? curl().multi_wakeup(multi) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return curl().loaded() ? curl().multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return curl().loaded() ? curl().multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}

CURLU* curl_url() {
  return curl().loaded() ? curl().url() : nullptr;
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  return curl().loaded() ? curl().url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return curl().loaded() ? curl().url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* url) {
  if (curl().loaded()) curl().url_cleanup(url);
}
