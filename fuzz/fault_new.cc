// Every operator new of the program target's and the unit tests' processes, so that the target can fail the
// standard containers' allocations too, as a system out of memory would: the new-handler
// runs, and bad_alloc follows. A countdown of its own, apart from the store's: strings that
// keep their capacity from run to run make the count of these differ with what ran before.

#include <cstdlib>
#include <new>

#include "fuzz/fault_new.h"

namespace telvo::fuzz {
injected_fault new_fault;
} // namespace telvo::fuzz

namespace {

void *allocate(std::size_t size) {
  for (;;) {
    void *p = telvo::fuzz::new_fault.now() ? nullptr : std::malloc(size ? size : 1);
    if (p)
      return p;
    std::new_handler h = std::get_new_handler();
    if (!h)
      throw std::bad_alloc();
    h();
  }
}

void *allocate_aligned(std::size_t size, std::align_val_t align) {
  for (;;) {
    auto a = static_cast<std::size_t>(align);
    void *p = telvo::fuzz::new_fault.now() ? nullptr
                                       : std::aligned_alloc(a, (size + a - 1) / a * a);
    if (p)
      return p;
    std::new_handler h = std::get_new_handler();
    if (!h)
      throw std::bad_alloc();
    h();
  }
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return operator new(size, std::nothrow);
}
void *operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void *operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
