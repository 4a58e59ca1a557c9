// Follow-ups: a stand-in until the follow-up handling is in.
#include "listen/pipeline.h"

namespace kvn::listen {

void Pipeline::handleFollowup(const Job&, const std::string& listener, std::string_view,
                              const parse::Followup&, const MessageRef& ref) {
  logger().Log(log::Level::kWarn, "follow-up not applied: its listener is gone",
               {{"source", listener}, {"msg_id", ref.ID}});
}

}  // namespace kvn::listen
