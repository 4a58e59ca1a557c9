// The pipeline, its setters and the decision chain of one message.
#include "listen/pipeline.h"

#include "listen/prefilter.h"
#include "store/store.h"

namespace kvn::listen {

Pipeline::Pipeline(Build b)
    : term_(b.Term),
      exec_(b.Exec),
      log_(b.Log ? b.Log : &log::Default()),
      sink_(b.Sink),
      clock_(*b.Clock),
      liveWait_(b.LiveWait),
      placeLimit_(b.PlaceLimit),
      queue_(*b.Clock),
      t_(std::make_shared<const i18n::T>(i18n::English())) {}

Pipeline::~Pipeline() = default;

void Pipeline::HandleMsg(const Context& ctx, const std::string& listener, std::string_view text,
                         TimePoint posted, MessageRef ref) {
  (void)ctx;
  (void)posted;
  std::vector<std::string> phrases;
  if (!Excluded(text, phrases).empty()) return;
  if (!Prefilter(text) && !FollowupWord(text) && !BareCall(text)) return;
  handleFollowup(Job{ctx, nullptr, ""}, listener, text, parse::Followup{}, ref);
}

}  // namespace kvn::listen
