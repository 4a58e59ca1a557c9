// Price levels given in other forms than prices: an entry band becomes one entry, a
// stop-loss or take-profits in pips or in percent become prices, and a take-profit list
// with an implausible jump is cut at the jump.
//
// Callers: Evaluate, in this order right after asTheMessageSays and before the stop-loss:
// resolvePips, resolvePercents, dropJumps. All three change the evaluation's own Input in
// place. Pure functions; no state, no lock, any thread.
#pragma once

#include <span>
#include <vector>

#include "risk/records.h"

namespace kvn::risk {

// Entry band, then pips. Without an Entry and with both band edges, Entry becomes the low
// edge for a buy (the high for a sell) of a stop-worded signal with stop orders allowed
// ("reason.band_stop"), the limit_zone edge in limit mode ("reason.band_limit": "worst",
// "middle", else the better edge), else the middle ("reason.band_mid"); the band fields
// stay. Then, with a pip size above 0 (the signal's PipPoints × Point when both are above 0,
// else wire::PipValue) and a base above 0 (Entry, else Input.Price): an absent SL from
// SLPips ("reason.sl_pips" (pips, stop)), and empty TPs from the TPPips above 0, nearest
// first ("reason.tp_pips" (count, base)).
std::vector<Reason> resolvePips(Input& in);

// The same for percents of the base: an absent SL from SLPercent ("reason.sl_percent"),
// empty TPs from the TPPercents above 0 ("reason.tp_percent" (count, base)). Runs after
// resolvePips, so pips win.
std::vector<Reason> resolvePercents(Input& in);

// With Risk.tp_max_jump above 0 and three take-profits or more: the first take-profit (TP3
// at the earliest) whose step from the one before is more than tp_max_jump times the median
// of the steps so far (the first step measured from the entry, else the band's middle, else
// Input.Price) is cut with every one after it. The cut ones are appended to Input.Dropped
// as "tpN" with "reason.tp_jump" (N, price, step / median, tp_max_jump) and
// "reason.tp_jump_after" (k, price, N); no decision reason is given.
void dropJumps(Input& in);

// The median of the values (0 for none): the middle one of a sorted copy, or the mean of the
// two middle ones.
double median(std::span<const double> values);

}  // namespace kvn::risk
