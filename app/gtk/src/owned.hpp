// Owning pointers for GLib handles: each holds one reference (or the allocation) and gives it
// back when it goes. A moved-from or released pointer holds nothing and frees nothing.
#pragma once

#include <utility>

#include <glib-object.h>

namespace kelvarin::gtk {

template <typename T, auto Free>
class Owned {
  public:
    Owned() = default;
    // Takes over a reference the caller owns (a "transfer full" return value).
    explicit Owned(T* adopted) noexcept : p_(adopted) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : p_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Owned() { reset(); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to the caller.
    [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
    void reset(T* adopted = nullptr) noexcept {
        if (T* old = std::exchange(p_, adopted)) Free(old);
    }
    // For a call that returns a new one through an out parameter (GError**, GVariant**).
    T** out() noexcept {
        reset();
        return &p_;
    }

  private:
    T* p_ = nullptr;
};

// A GObject reference.
template <typename T>
using Ref = Owned<T, g_object_unref>;
using Error = Owned<GError, g_error_free>;
using Variant = Owned<GVariant, g_variant_unref>;

// A reference of our own to an object someone else owns.
template <typename T>
Ref<T> add_ref(T* object) {
    return Ref<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace kelvarin::gtk
