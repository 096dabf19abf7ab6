/*
 * Converts dates and times to and from day and second counts, and reads and writes their ISO text.
 * Weekdays and week dates are worked out through the day count, with days and from_days as
 * inverses of each other. The readers check length and digits before ranges, and give nothing for
 * an impossible date.
 */
#include "orvane/values/date.h"

#include <array>

namespace orvane {

bool Date::valid(int y, int m, int d) {
    // The month is tested before days_in_month is called, because that function indexes its table
    // with the month unchecked.
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

int Date::days_in_month(int y, int m) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2) {
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return leap ? 29 : 28;
    }
    return DAYS[static_cast<std::size_t>(m - 1)];
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t Date::days() const {
    // Years are counted from 1 March here, which puts the leap day at the end; January and
    // February belong to the year before.
    std::int64_t y = year - (month <= 2 ? 1 : 0);
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t mp = (month + 9) % 12;
    // The month term gives the days before each month from March on: 0, 31, 61, 92 for mp 0 to 3.
    std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the count from 0000-03-01 to 1970-01-01: that date has era 4 and doe 135080, and
    // 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

Date Date::from_days(std::int64_t z) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the era's final
    // day: doe 146096 gives 145999 / 365 = 399, where 146000 would give year 400.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the month term in days(): doy 30 gives 152 / 153 = 0 (March), doy 31 gives 157 / 153
    // = 1 (April).
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(y + (m <= 2 ? 1 : 0)), static_cast<int>(m), static_cast<int>(d)};
}

int Date::iso_weekday() const {
    // 1970-01-01 was a Thursday (4).
    std::int64_t d = days();
    // The remainder is negative before 1970, so 7 is added; the 3 puts day 0 on Thursday. Day -1
    // gives 9 % 7 = 2, a Wednesday.
    std::int64_t w = ((d % 7) + 7 + 3) % 7;  // 0 = Monday
    return static_cast<int>(w) + 1;
}

namespace {
void put2(std::string& out, int v) {
    // Expects 0 to 99; a larger value would give a first character that is not a digit.
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}
}  // namespace

std::string Date::iso() const {
    std::string out;
    out.reserve(10);
    int y = year;
    out.push_back(static_cast<char>('0' + (y / 1000) % 10));
    out.push_back(static_cast<char>('0' + (y / 100) % 10));
    put2(out, y % 100);
    out.push_back('-');
    put2(out, month);
    out.push_back('-');
    put2(out, day);
    return out;
}

namespace {

// Reads the `len` digits at t[from] into `out`; false when one of them is not a digit.
bool digits(std::string_view t, std::size_t from, std::size_t len, int& out) {
    out = 0;
    // The caller must have checked that t reaches from + len, since the bytes are read without a
    // bounds check.
    for (std::size_t i = from; i < from + len; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

std::optional<Date> calendar_date(int year, int month, int day) {
    if (!Date::valid(year, month, day)) return std::nullopt;
    return Date{year, month, day};
}

std::optional<Date> week_date(int year, int week, int weekday) {
    if (year < 1 || year > 9999 || weekday < 1 || weekday > 7 || week < 1 || week > 53) return std::nullopt;
    Date jan1{year, 1, 1};
    if (week == 53) {
        // A year has 53 ISO weeks when it begins on a Thursday, or on a Wednesday in a leap year.
        int first = jan1.iso_weekday();
        bool leap = Date::days_in_month(year, 2) == 29;
        // Without this test, week 53 of a 52-week year would read as week 1 of the next.
        if (!(first == 4 || (first == 3 && leap))) return std::nullopt;
    }
    // 4 January always lies in week 1; week 1 starts on the Monday on or before it.
    Date jan4{year, 1, 4};
    // Week 1 can begin in the year before: 4 January 2020 was a Saturday (6), so going back 5 days
    // gives 2019-12-30.
    std::int64_t monday1 = jan4.days() - (jan4.iso_weekday() - 1);
    Date d = Date::from_days(monday1 + (week - 1) * 7 + (weekday - 1));
    // Week 52 of 9999 runs into January 10000, which is outside the accepted years.
    if (!Date::valid(d.year, d.month, d.day)) return std::nullopt;
    return d;
}

}  // namespace

std::optional<Date> Date::parse_iso(std::string_view t) {
    int y = 0, m = 0, d = 0;
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    if (!digits(t, 0, 4, y) || !digits(t, 5, 2, m) || !digits(t, 8, 2, d)) return std::nullopt;
    return calendar_date(y, m, d);
}

std::optional<Date> Date::parse_iso8601(std::string_view t) {
    int year = 0;
    // Seven characters is the shortest form accepted (YYYYWww), and the test also makes the reads
    // of t[4] and t[pos] valid.
    if (t.size() < 7 || !digits(t, 0, 4, year)) return std::nullopt;
    bool dash = t[4] == '-';
    std::size_t pos = dash ? 5 : 4;
    if (t[pos] == 'W') {
        // YYYY-Www, YYYY-Www-D, YYYYWww, YYYYWwwD. "2024-W1" is seven characters, one short
        // of its week's two digits.
        int week = 0, weekday = 1;
        if (t.size() < pos + 3 || !digits(t, pos + 1, 2, week)) return std::nullopt;
        std::size_t rest = pos + 3;
        // With no day written, weekday keeps its initial 1, the week's Monday.
        if (t.size() == rest) return week_date(year, week, weekday);
        // The dashes must be used throughout or not at all: "2024-W053" and "2024W05-3" both give
        // nothing.
        if (dash) {
            if (t.size() != rest + 2 || t[rest] != '-') return std::nullopt;
            ++rest;
        } else if (t.size() != rest + 1) {
            return std::nullopt;
        }
        if (!digits(t, rest, 1, weekday)) return std::nullopt;
        return week_date(year, week, weekday);
    }
    if (dash) return parse_iso(t);
    int month = 0, day = 0;
    if (t.size() != 8 || !digits(t, 4, 2, month) || !digits(t, 6, 2, day)) return std::nullopt;
    return calendar_date(year, month, day);
}

std::int64_t DateTime::seconds() const {
    return date.days() * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
}

DateTime DateTime::from_seconds(std::int64_t seconds) {
    // Floor division, so that times before 1970 keep their time of day.
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // Second -1 divides to day 0, rest -1; the correction makes it day -1, rest 86399, or
    // 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    return DateTime{Date::from_days(days), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                    static_cast<int>(rest % 60)};
}

std::string DateTime::iso() const {
    std::string out = date.iso();
    out.push_back(' ');
    put2(out, hour);
    out.push_back(':');
    put2(out, minute);
    out.push_back(':');
    put2(out, second);
    return out;
}

}  // namespace orvane
