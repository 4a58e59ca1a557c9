// The one formatter of every text the program shows or returns: error texts, catalog
// messages, log values. Format strings use Go-style verbs and are written as they stand:
//
//   %s  text            %d  decimal integer          %v  a value in its usual form
//   %q  quoted text     %w  an error (Errorf wraps each one) %t  true/false
//   %x  hex             %f %.Nf %+.2f  fixed point   %e  exponent form
//   %g %.Ng  shortest or N significant digits        %%  a percent sign
//   %[n]verb picks argument n (1-based); later verbs continue from n+1.
//   Flags + - space 0 #, a width and a precision may stand before the verb; `*` takes
//   either from the next argument. Widths and precisions above 1,000,000 are refused
//   ("%!(BADWIDTH)", "%!(BADPREC)"; a written one ends the format with "%!(NOVERB)"), and
//   an index past the arguments gives "%!d(BADINDEX)".
//
// %v of a number prints the fewest digits that read back, in exponent form when the
// decimal exponent is below -4 or 6 or more ("1e+06", "1.234567e+06"). A verb that does
// not fit its argument prints "%!d(string=abc)"; a missing argument "%!d(MISSING)"; unused
// arguments are reported at the end as "%!(EXTRA int=1)".
//
// A type of our own prints through an ADL function `std::string ToText(const T&)`.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/error.h"

namespace kvn {

class FormatArg {
 public:
  struct Nil {};
  using Value = std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string_view,
                             std::string, Error>;

  FormatArg(std::nullptr_t) : v_(Nil{}) {}                      // NOLINT
  FormatArg(bool b) : v_(b) {}                                  // NOLINT
  FormatArg(char c) : v_(std::string(1, c)) {}                  // NOLINT
  FormatArg(const char* s) : v_(std::string_view(s)) {}         // NOLINT
  FormatArg(std::string_view s) : v_(s) {}                      // NOLINT
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  FormatArg(const Error& e) : v_(e) {}                          // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FormatArg(T i)
      : v_(static_cast<std::int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT
  template <std::floating_point T>
  FormatArg(T f) : v_(static_cast<double>(f)) {}  // NOLINT
  template <class T>
  requires(std::is_enum_v<T>) FormatArg(T e) : v_(static_cast<std::int64_t>(e)) {}  // NOLINT
  template <class T>
  requires requires(const T& t) {
    { ToText(t) } -> std::convertible_to<std::string>;
  }
  FormatArg(const T& t) : v_(std::string(ToText(t))) {}  // NOLINT

  const Value& value() const { return v_; }

 private:
  Value v_;
};

// Formats `format` with `args`.
std::string FormatArgs(std::string_view format, std::initializer_list<FormatArg> args);
// The same with an argument list built at run time (catalog texts, problem arguments).
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatArgs(format, {FormatArg(args)...});
}

// The shortest text of a number that reads back, as %v prints it.
std::string FormatNumber(double v);

// Go's quoted form of a text: double quotes, backslash escapes for quotes, backslashes and
// control characters, \x.. for bytes that are not valid UTF-8.
std::string Quote(std::string_view s);

namespace internal {
// Formats and wraps every %w argument (used by Errorf).
Error ErrorFromFormat(std::string_view format, std::initializer_list<FormatArg> args);
}  // namespace internal

}  // namespace kvn
