/*
 * Builds and reads Faults: wraps an error with a kind, keeping it as the cause, and makes the
 * fixed refusal and no-chart errors.
 */
#include "mt5/fault.h"

#include <utility>

namespace kvn::mt5 {

std::string Fault::CauseText() const {
  // Unwrap gives the error Err wraps, if any; its text drops Err's own prefix.
  if (auto inner = Err.Unwrap()) return inner->Text();
  return Err.Text();
}

Error MakeFault(std::string_view kind, Error err) {
  std::string text = err.Text();
  // err is given as the cause, so Is and As still reach it and whatever it wraps.
  return Error::Typed(std::move(text), Fault{std::string(kind), err}, err);
}

std::string_view KindOf(const Error& err) {
  const Fault* f = As<Fault>(err);
  return f == nullptr ? std::string_view() : std::string_view(f->Kind);
}

Error NotOwnedError(std::string_view path) {
  return Error::Wrapping(Format("refusing to remove %q: not a terminal this app created", path),
                         ErrNotOwned);
}

Error NoChartFault(std::string_view chart_profile) {
  return MakeFault(kNoChart,
                   Errorf("mt5: profile %q has no chart to host the expert", chart_profile));
}

}  // namespace kvn::mt5
