#pragma once
// For the handler that waits while a connection is idle (its socket wait,
// connection.cpp): blocks of exactly their size from the heap. Asio's
// default hands out per-thread recycled blocks sized for the largest
// handler the thread has seen, several times what these need, and an idle
// connection holds them for as long as it stays idle.

#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/bind_allocator.hpp>

namespace hearth {

template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(p, std::align_val_t(alignof(T)));
    else
      ::operator delete(p);
  }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) { return true; }
};

// `h` with its operations' memory taken through ExactAllocator.
template <class Handler>
auto Exact(Handler&& h) {
  return boost::asio::bind_allocator(ExactAllocator<void>(), std::forward<Handler>(h));
}

}  // namespace hearth
