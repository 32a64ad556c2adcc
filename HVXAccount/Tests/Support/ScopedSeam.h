// A process-wide test seam (the default keychain, the log sink, the clock, a URL session, ...) installed
// for the lifetime of an object: a fixture member or a local installs the value, and its destructor puts
// back what the seam held before: the value of an enclosing ScopedSeam of the same setter, else the
// default (the setter's empty value); a setter called directly meanwhile is undone with it. Fixtures and
// tests install and remove seams on the test's thread, innermost first, as members and locals are.
#pragma once

#include <type_traits>
#include <utility>

namespace hvx::test {

template <typename Setter>
struct SeamSetterTraits;
template <typename Given>
struct SeamSetterTraits<void (*)(Given)> {
  using Value = std::remove_cvref_t<Given>;
};

// `Setter` is the seam's installing function, e.g. ScopedSeam<platform::setDefaultKeychain>.
template <auto Setter>
class ScopedSeam {
 public:
  using Value = typename SeamSetterTraits<decltype(Setter)>::Value;

  explicit ScopedSeam(Value value) : previous_(std::exchange(installed(), value)) {
    Setter(std::move(value));
  }
  ~ScopedSeam() {
    installed() = previous_;
    Setter(std::move(previous_));
  }
  ScopedSeam(const ScopedSeam&) = delete;
  ScopedSeam& operator=(const ScopedSeam&) = delete;

 private:
  // What the innermost ScopedSeam of this setter installed (the default when none lives).
  static Value& installed() {
    static Value value{};
    return value;
  }
  Value previous_;
};

}  // namespace hvx::test
