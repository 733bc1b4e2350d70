// The value-or-error type behind errors::Result: std::expected where the standard library offers it,
// otherwise a small stand-in with the same members this code base uses. Clang before 16 cannot compile
// libstdc++'s std::expected (it needs conditionally trivial destructors), and the fuzzing build uses
// such a clang.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)

#include <expected>

namespace errors::detail {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace errors::detail

#else

#include <exception>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace errors::detail {

// Marks a value as an error, so that Expected can tell it from a plain value even when T and E are
// the same type.
template <class E>
class Unexpected {
 public:
  // Without the exclusion of Unexpected itself, this template would compete with the copy and move
  // constructors, for instance for a non-const lvalue.
  template <class G = E>
  requires(!std::is_same_v<std::remove_cvref_t<G>, Unexpected> &&
           !std::is_same_v<std::remove_cvref_t<G>, std::in_place_t> &&
           std::is_constructible_v<E, G>) constexpr explicit Unexpected(G&& e)
      : e_(std::forward<G>(e)) {}

  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  constexpr const E&& error() const&& noexcept { return std::move(e_); }

  friend constexpr bool operator==(const Unexpected& a, const Unexpected& b) { return a.e_ == b.e_; }

 private:
  E e_;
};
// Takes the argument by value, so an lvalue deduces E without a reference and a string literal
// deduces const char*.
template <class E>
Unexpected(E) -> Unexpected<E>;

template <class T>
struct IsUnexpected : std::false_type {};
template <class E>
struct IsUnexpected<Unexpected<E>> : std::true_type {};

// Declared ahead of its definition because IsExpected names it, and the constraints inside the
// class in turn use IsExpected.
template <class T, class E>
class Expected;
template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<Expected<T, E>> : std::true_type {};

// Thrown by value(). It does not carry the stored error, so a catcher sees just this fixed text.
class BadExpectedAccess : public std::exception {
 public:
  const char* what() const noexcept override { return "bad access to a result that holds an error"; }
};

// Holds a T or an E in one union, with has_ telling which member is alive. A change of state
// destroys the old member, constructs the other and then sets has_; plain assignment would work on
// an object whose lifetime has not begun.
template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = Unexpected<E>;
  template <class U>
  using rebind = Expected<U, E>;

  constexpr Expected() requires std::is_default_constructible_v<T> : val_(), has_(true) {}
  // The union starts with neither member alive, so the body constructs the one that has_ names.
  Expected(const Expected& o) : has_(o.has_) {
    if (has_) {
      std::construct_at(&val_, o.val_);
    } else {
      std::construct_at(&err_, o.err_);
    }
  }
  // The source keeps its has_ and thus a moved-from member, which its own destructor still
  // destroys. The noexcept condition lets std::vector move elements rather than copy them when it
  // grows.
  Expected(Expected&& o) noexcept(std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_) {
      std::construct_at(&val_, std::move(o.val_));
    } else {
      std::construct_at(&err_, std::move(o.err_));
    }
  }
  // Lets a function returning Expected write "return value;". The constraints send in_place_t,
  // Expected and Unexpected arguments to their own overloads, and the constructor is explicit when
  // U does not convert to T implicitly.
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> && !IsExpected<std::remove_cvref_t<U>>::value &&
           !IsUnexpected<std::remove_cvref_t<U>>::value &&
           std::is_constructible_v<T, U>) constexpr explicit(!std::is_convertible_v<U, T>) Expected(U&& v)
      : val_(std::forward<U>(v)), has_(true) {}
  // Converts between instantiations, such as Expected<const char*, E> to Expected<std::string, E>.
  // Another instantiation's members are private, so it goes through has_value(), operator* and
  // error().
  template <class U, class G>
  requires(!std::is_same_v<Expected<U, G>, Expected> && std::is_constructible_v<T, const U&> &&
           std::is_constructible_v<E, const G&>) explicit(!std::is_convertible_v<const U&, T> ||
                                                          !std::is_convertible_v<const G&, E>)
      Expected(const Expected<U, G>& o)
      : has_(o.has_value()) {
    if (has_) {
      std::construct_at(&val_, *o);
    } else {
      std::construct_at(&err_, o.error());
    }
  }
  template <class U, class G>
  requires(!std::is_same_v<Expected<U, G>, Expected> && std::is_constructible_v<T, U> &&
           std::is_constructible_v<E, G>) explicit(!std::is_convertible_v<U, T> || !std::is_convertible_v<G, E>)
      Expected(Expected<U, G>&& o)
      : has_(o.has_value()) {
    if (has_) {
      std::construct_at(&val_, std::move(*o));
    } else {
      // The cast is applied to o itself to select the && overload of error(), which hands the
      // error over for moving.
      std::construct_at(&err_, std::move(o).error());
    }
  }
  // Implicit where the error converts, so that "return Unexpected(e);" works in a function
  // returning Expected.
  template <class G>
  requires std::is_constructible_v<E, const G&>
  constexpr explicit(!std::is_convertible_v<const G&, E>) Expected(const Unexpected<G>& u)
      : err_(u.error()), has_(false) {}
  template <class G>
  requires std::is_constructible_v<E, G>
  constexpr explicit(!std::is_convertible_v<G, E>) Expected(Unexpected<G>&& u)
      : err_(std::move(u).error()), has_(false) {}
  template <class... A>
  requires std::is_constructible_v<T, A...>
  constexpr explicit Expected(std::in_place_t, A&&... a) : val_(std::forward<A>(a)...), has_(true) {}

  // A union with members such as std::string does not destroy them by itself.
  ~Expected() { Destroy(); }

  // When both sides hold the same kind, the live member is assigned and has_ stays. Otherwise the
  // member changes over: assigning an error to a holder of a value destroys val_, constructs err_
  // and clears has_.
  Expected& operator=(const Expected& o) {
    if (this == &o) return *this;
    if (has_ && o.has_) {
      val_ = o.val_;
    } else if (!has_ && !o.has_) {
      err_ = o.err_;
    } else if (o.has_) {
      Destroy();
      std::construct_at(&val_, o.val_);
      has_ = true;
    } else {
      Destroy();
      std::construct_at(&err_, o.err_);
      has_ = false;
    }
    return *this;
  }
  Expected& operator=(Expected&& o) noexcept(
      std::is_nothrow_move_constructible_v<T>&& std::is_nothrow_move_assignable_v<T>&&
          std::is_nothrow_move_constructible_v<E>&& std::is_nothrow_move_assignable_v<E>) {
    if (this == &o) return *this;
    if (has_ && o.has_) {
      val_ = std::move(o.val_);
    } else if (!has_ && !o.has_) {
      err_ = std::move(o.err_);
    } else if (o.has_) {
      Destroy();
      std::construct_at(&val_, std::move(o.val_));
      has_ = true;
    } else {
      Destroy();
      std::construct_at(&err_, std::move(o.err_));
      has_ = false;
    }
    return *this;
  }
  template <class U = T>
  requires(!IsExpected<std::remove_cvref_t<U>>::value && !IsUnexpected<std::remove_cvref_t<U>>::value &&
           std::is_constructible_v<T, U> && std::is_assignable_v<T&, U>) Expected&
  operator=(U&& v) {
    if (has_) {
      val_ = std::forward<U>(v);
    } else {
      Destroy();
      std::construct_at(&val_, std::forward<U>(v));
      has_ = true;
    }
    return *this;
  }
  template <class G>
  Expected& operator=(const Unexpected<G>& u) {
    return AssignError(u.error());
  }
  template <class G>
  Expected& operator=(Unexpected<G>&& u) {
    return AssignError(std::move(u).error());
  }

  // The old contents are destroyed before the arguments are used, so the arguments must not refer
  // to them.
  template <class... A>
  T& emplace(A&&... a) {
    Destroy();
    std::construct_at(&val_, std::forward<A>(a)...);
    has_ = true;
    return val_;
  }

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }

  // Operators -> and * do not check: the caller must know that has_value() is true, or use
  // value(), which throws instead.
  constexpr const T* operator->() const noexcept { return &val_; }
  constexpr T* operator->() noexcept { return &val_; }
  constexpr const T& operator*() const& noexcept { return val_; }
  constexpr T& operator*() & noexcept { return val_; }
  constexpr T&& operator*() && noexcept { return std::move(val_); }
  constexpr const T&& operator*() const&& noexcept { return std::move(val_); }

  const T& value() const& {
    Check();
    return val_;
  }
  T& value() & {
    Check();
    return val_;
  }
  T&& value() && {
    Check();
    return std::move(val_);
  }
  const T&& value() const&& {
    Check();
    return std::move(val_);
  }

  // Unchecked like operator*; valid while has_value() is false.
  constexpr const E& error() const& noexcept { return err_; }
  constexpr E& error() & noexcept { return err_; }
  constexpr E&& error() && noexcept { return std::move(err_); }
  constexpr const E&& error() const&& noexcept { return std::move(err_); }

  template <class U>
  T value_or(U&& v) const& {
    return has_ ? val_ : static_cast<T>(std::forward<U>(v));
  }
  // On a temporary the stored value is moved out rather than copied.
  template <class U>
  T value_or(U&& v) && {
    return has_ ? std::move(val_) : static_cast<T>(std::forward<U>(v));
  }

  // Differing states are unequal before either side is read, so a dead union member is never
  // compared.
  template <class T2, class E2>
  friend bool operator==(const Expected& x, const Expected<T2, E2>& y) {
    if (x.has_value() != y.has_value()) return false;
    return x.has_value() ? *x == *y : x.error() == y.error();
  }
  template <class U>
  requires(!IsExpected<U>::value && !IsUnexpected<U>::value) friend bool operator==(const Expected& x, const U& v) {
    return x.has_value() && *x == v;
  }
  template <class G>
  friend bool operator==(const Expected& x, const Unexpected<G>& e) {
    return !x.has_value() && x.error() == e.error();
  }

 private:
  // Ends the live member's lifetime but leaves has_ as it was. Apart from the destructor, callers
  // must construct a member next and set has_ to match.
  void Destroy() {
    if (has_) {
      std::destroy_at(&val_);
    } else {
      std::destroy_at(&err_);
    }
  }
  void Check() const {
    if (!has_) throw BadExpectedAccess();
  }
  // Shared by both Unexpected assignments; G keeps whether the error is copied or moved.
  template <class G>
  Expected& AssignError(G&& e) {
    if (!has_) {
      err_ = std::forward<G>(e);
    } else {
      Destroy();
      std::construct_at(&err_, std::forward<G>(e));
      has_ = false;
    }
    return *this;
  }

  union {
    T val_;
    E err_;
  };
  bool has_;
};

}  // namespace errors::detail

#endif
