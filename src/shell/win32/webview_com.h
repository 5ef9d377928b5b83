#pragma once
// What the window needs to hold the runtime's objects and hand it callbacks: an owning reference,
// strings the runtime allocated, and handler objects built around a function.
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "platform/wide_win32.h"
#include "shell/win32/webview_abi.h"

namespace zarn::webview {

// Owns one reference to an object of the runtime.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (T* old = std::exchange(p, nullptr)) old->v->Release(old);
  }
  // For an out parameter: the object is ours once the call returns.
  T** put() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// The object `from` also implements `To`, or an empty reference.
template <class To, class From>
Ref<To> query(From* from) {
  Ref<To> out;
  if (from) from->v->QueryInterface(from, To::id, reinterpret_cast<void**>(out.put()));
  return out;
}

// A string the runtime allocated for us, as UTF-8; frees it.
inline std::string take_string(LPWSTR text) {
  if (!text) return {};
  std::string utf8 = platform::win32::to_utf8(text);
  CoTaskMemFree(text);
  return utf8;
}

// An event or completion handler: Invoke(first, second) calls `fn`. The runtime holds its own
// references; the creator's one is handed over with `release_after_use`.
template <class Iface, class First, class Second>
struct Handler {
  Iface iface;
  std::atomic<ULONG> refs{1};
  std::function<HRESULT(First, Second)> fn;

  static Handler* of(Iface* self) { return reinterpret_cast<Handler*>(self); }
  static HRESULT STDMETHODCALLTYPE query_interface(Iface* self, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iface::id)) {
      ++of(self)->refs;
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(Iface* self) { return ++of(self)->refs; }
  static ULONG STDMETHODCALLTYPE release(Iface* self) {
    const ULONG left = --of(self)->refs;
    if (left == 0) delete of(self);
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(Iface* self, First first, Second second) {
    // Nothing may unwind into the runtime's frames.
    try {
      return of(self)->fn(first, second);
    } catch (...) {
      return E_FAIL;
    }
  }
  static constexpr typename Iface::Vtbl table{query_interface, add_ref, release, invoke};
};

// A new handler with one reference, which the returned Ref owns.
template <class Iface, class First, class Second>
Ref<Iface> make_handler(std::function<HRESULT(First, Second)> fn) {
  using H = Handler<Iface, First, Second>;
  auto* handler = new H;
  handler->iface.v = &H::table;
  handler->fn = std::move(fn);
  Ref<Iface> ref;
  ref.p = &handler->iface;
  return ref;
}

}  // namespace zarn::webview
