#pragma once

// Hand-written COM objects: MinGW has no WRL, so an object implements its
// IUnknown with Unknown below, and each of WebView2's handlers is a small
// one that answers for its own interface and forwards its one Invoke to a
// function (no Callback<>).

#include <atomic>
#include <functional>
#include <utility>

#include "framework/webview2/sdk.h"

namespace tavro::fw::webview2 {

// An owned reference to a COM object.
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes over a reference the caller already holds.
  static Ref adopt(T* raw) {
    Ref ref;
    ref.ptr_ = raw;
    return ref;
  }
  // Adds a reference of its own.
  static Ref share(T* raw) {
    if (raw) raw->AddRef();
    return adopt(raw);
  }
  Ref(const Ref& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Ref() {
    if (ptr_) ptr_->Release();
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    *this = nullptr;
    return &ptr_;
  }
  // The same object under another of its interfaces, or nothing.
  template <typename U>
  Ref<U> as() const {
    Ref<U> other;
    if (ptr_) ptr_->QueryInterface(__uuidof(U), reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* ptr_ = nullptr;
};

// The reference count and QueryInterface of a COM object of one interface
// chain: `Most` is the most derived interface it implements, `Bases` the
// interfaces between it and IUnknown that it answers for too. It deletes
// itself with its last reference.
template <typename Most, typename... Bases>
class Unknown : public Most {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --count_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, __uuidof(Most)) || IsEqualIID(iid, __uuidof(IUnknown)) ||
        (IsEqualIID(iid, __uuidof(Bases)) || ...)) {
      *out = static_cast<Most*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  virtual ~Unknown() = default;

 private:
  std::atomic<ULONG> count_{1};
};

// A handler of one of WebView2's `...Handler` interfaces, whose one method is
// Invoke. The function runs on the thread the engine calls back on (the UI
// thread).
template <typename Interface, typename Method = decltype(&Interface::Invoke)>
class Handler;

template <typename Interface, typename... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Unknown<Interface> {
 public:
  using Function = std::function<HRESULT(Args...)>;

  static Ref<Interface> make(Function function) {
    return Ref<Interface>::adopt(new Handler(std::move(function)));
  }

  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    return function_ ? function_(args...) : S_OK;
  }

 private:
  explicit Handler(Function function) : function_(std::move(function)) {}
  ~Handler() override = default;

  Function function_;
};

// A handler made from a function: handler<ICoreWebView2...Handler>([](...) {...}).
template <typename Interface>
Ref<Interface> handler(typename Handler<Interface>::Function function) {
  return Handler<Interface>::make(std::move(function));
}

}  // namespace tavro::fw::webview2
