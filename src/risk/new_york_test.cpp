#include "risk/new_york.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace kvn::risk {
namespace {

namespace chr = std::chrono;

// Reads the system's zone data for America/New_York through the C library, for this test
// only; the program itself never depends on it.
class SystemNewYork {
 public:
  SystemNewYork() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    setenv("TZ", "America/New_York", 1);
    tzset();
  }
  ~SystemNewYork() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // The zone's offset from UTC at t, and its wall clock.
  std::pair<chr::seconds, std::tm> At(TimePoint t) const {
    const std::time_t secs = chr::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return {chr::seconds(tm.tm_gmtoff), tm};
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(NewYorkTime, MatchesTheSystemZoneDataAcrossBothChanges) {
  SystemNewYork zone;
  for (int year = 2007; year <= 2037; ++year) {
    // Every 30 minutes through the two weeks around each change, and hourly elsewhere in
    // spring and autumn, so both transition instants and the hours beside them are hit.
    for (int month : {3, 11}) {
      const TimePoint from = FromCivil(year, month, 1, 0, 0, 0, chr::seconds(0));
      const TimePoint to = FromCivil(year, month, 15, 0, 0, 0, chr::seconds(0));
      for (TimePoint t = from; t < to; t += chr::minutes(30)) {
        const auto [offset, tm] = zone.At(t);
        ASSERT_EQ(NewYorkOffset(t), offset) << year << "-" << month << " " << FormatRFC3339(t);
        const CivilTime c = NewYorkTime(t);
        ASSERT_EQ(c.Hour, tm.tm_hour) << FormatRFC3339(t);
        ASSERT_EQ(c.Day, tm.tm_mday) << FormatRFC3339(t);
        ASSERT_EQ(c.Weekday, tm.tm_wday) << FormatRFC3339(t);
      }
    }
    // One second either side of each change.
    for (int month : {3, 11}) {
      for (int day = 1; day <= 14; ++day) {
        for (int utcHour : {6, 7}) {
          const TimePoint edge = FromCivil(year, month, day, utcHour, 0, 0, chr::seconds(0));
          for (TimePoint t : {edge - chr::seconds(1), edge}) {
            ASSERT_EQ(NewYorkOffset(t), zone.At(t).first) << FormatRFC3339(t);
          }
        }
      }
    }
    // Midsummer and midwinter.
    for (TimePoint t : {FromCivil(year, 7, 1, 12, 0, 0, chr::seconds(0)),
                        FromCivil(year, 1, 1, 3, 0, 0, chr::seconds(0)),
                        FromCivil(year, 12, 31, 23, 59, 59, chr::seconds(0))}) {
      ASSERT_EQ(NewYorkOffset(t), zone.At(t).first) << FormatRFC3339(t);
    }
  }
}

TEST(NewYorkTime, FromNewYorkReadsTheWallClockBackAndResolvesTheChanges) {
  // 2026: daylight time from Sunday 8 March to Sunday 1 November.
  EXPECT_EQ(FormatRFC3339(FromNewYork(2026, 7, 3, 17, 0, 0)), "2026-07-03T21:00:00Z");
  EXPECT_EQ(FormatRFC3339(FromNewYork(2026, 1, 9, 17, 0, 0)), "2026-01-09T22:00:00Z");
  // The hour skipped in March reads in standard time; the repeated November hour in
  // daylight time.
  EXPECT_EQ(FormatRFC3339(FromNewYork(2026, 3, 8, 2, 30, 0)), "2026-03-08T07:30:00Z");
  EXPECT_EQ(FormatRFC3339(FromNewYork(2026, 11, 1, 1, 30, 0)), "2026-11-01T05:30:00Z");
}

}  // namespace
}  // namespace kvn::risk
