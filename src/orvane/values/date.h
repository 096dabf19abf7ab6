// Calendar values: Date, DateTime and Period (a run of days). Proleptic Gregorian; Tally never writes dates before 1900.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {


struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;

    static bool valid(int year, int month, int day);
    // Days since 1970-01-01 (negative before).
    std::int64_t days() const;
    static Date from_days(std::int64_t days);
    Date plus_days(std::int64_t n) const { return from_days(days() + n); }
    // 1 = Monday ... 7 = Sunday.
    int iso_weekday() const;
    static int days_in_month(int year, int month);
    Date month_end() const { return {year, month, days_in_month(year, month)}; }
    // YYYY-MM-DD.
    std::string iso() const;
    // Reads YYYY-MM-DD exactly; nothing for anything else or an impossible date. The form
    // the system writes and its files and peers use.
    static std::optional<Date> parse_iso(std::string_view text);
    // Reads every ISO 8601 form of a day a person may type: the calendar date YYYY-MM-DD or
    // YYYYMMDD, or the week date YYYY-Www[-D] / YYYYWww[D] (a week alone is its Monday);
    // nothing for anything else or an impossible date.
    static std::optional<Date> parse_iso8601(std::string_view text);

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

struct DateTime {
    Date date;
    int hour = 0;
    int minute = 0;
    int second = 0;

    // YYYY-MM-DD HH:MM:SS.
    std::string iso() const;
    // Calendar arithmetic on the wall clock (a local time knows no time zone, so a day is
    // always 86,400 s here). Fields out of range are carried as a calendar would.
    std::int64_t seconds() const;  // since 1970-01-01 00:00:00
    static DateTime from_seconds(std::int64_t seconds);
    DateTime plus_seconds(std::int64_t n) const { return from_seconds(seconds() + n); }

    friend bool operator==(const DateTime&, const DateTime&) = default;
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// One value of a row: text, whole number (flags are whole numbers 0 and 1),

// A run of calendar days; both ends belong to it.
struct Period {
    Date first;
    Date last;
    friend bool operator==(const Period&, const Period&) = default;
};

}  // namespace orvane
