// The texts made of a row: the CSV row and the MQTT message carry the
// same numbers, the discovery configs what Home Assistant needs, and a
// row read back from the CSV is the row written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "record.h"

namespace {

// A fixed reading with more digits than the texts keep, so the tests below can see where each one
// is rounded.
logrec sample(void)
{
    logrec x;
    x.ms = 1797245482229LL;     // 2026-12-14T10:51:22.229Z
    // In the order of the quantities table, which is also the column order. The list is one short
    // of NQ, so the language sets the last value, the clipped time, to 0.
    const double v[NQ] = {368.41943, 229.95068, 1.7962047, 413.03757, 0.89196, 59.99951,
                          0.000102449, 12.5, 401.25, 0.0215, 0.0000301, 2.3456, 41.2345,
                          0.95432};
    for (int k = 0; k < NQ; k++)
        x.v[k] = v[k];
    return x;
}

// Splits a header or a row the same way, so that index n of one belongs to index n of the other.
// The line end goes first, or the last field would read "clipped_s\n".
std::vector<std::string> fields(std::string line)
{
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return split(line, ',');
}

TEST(TarnologRecord, IsoTimeInUtcWithMilliseconds)
{
    EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(iso_time(1797245482229LL), "2026-12-14T10:51:22.229Z");
    // A leap day in a century year, with .999 s that must stay in its second and not round up into
    // the next.
    EXPECT_EQ(iso_time(951782400999LL), "2000-02-29T00:00:00.999Z");
}

// Both layouts are spelled out in full because files already written depend on the order.
// energy_export_kwh sits after gap_s, so everything behind it moves by one: voltage_thd_pct is
// index 12 without it and 13 with it.
TEST(TarnologRecord, HeaderKeepsTheEarlierColumnsFirst)
{
    EXPECT_EQ(csv_header(false),
              "time,unix_time,power_w,voltage_v,current_a,apparent_va,power_factor,"
              "frequency_hz,energy_kwh,power_min_w,power_max_w,gap_s,voltage_thd_pct,"
              "current_thd_pct,displacement_pf,clipped_s\n");
    EXPECT_EQ(csv_header(true),
              "time,unix_time,power_w,voltage_v,current_a,apparent_va,power_factor,"
              "frequency_hz,energy_kwh,power_min_w,power_max_w,gap_s,energy_export_kwh,"
              "voltage_thd_pct,current_thd_pct,displacement_pf,clipped_s\n");
}

TEST(TarnologRecord, CsvRowAndStateMessageCarryTheSameNumbers)
{
    logrec x = sample();
    for (bool sign : {false, true}) {
        SCOPED_TRACE(sign ? "signed" : "magnitudes");
        std::vector<std::string> f = fields(csv_row(x, sign));
        std::vector<std::string> head = fields(csv_header(sign));
        // Fatal on a mismatch, since the indexing below relies on both lists having the same
        // length.
        ASSERT_EQ(f.size(), head.size());
        EXPECT_EQ(f[0], "2026-12-14T10:51:22.229Z");
        // The milliseconds of the record as seconds with three decimals, compared as text so that
        // no digit is lost to a double.
        EXPECT_EQ(f[1], "1797245482.229");

        auto j = nlohmann::json::parse(state_json(x, sign));
        EXPECT_EQ(j["time"], f[0]);
        // The CSV's two time columns are one key in the message: 16 columns give 15 keys, and 17
        // give 16.
        EXPECT_EQ(j.size(), head.size() - 1);
        // Every column has its key, with the same number.
        size_t col = 2;
        // k walks the quantities and col the columns. They part when a quantity is absent from the
        // layout: without the sign, energy_export is skipped and col stays where it is for the
        // next one.
        for (int k = 0; k < NQ; k++) {
            if (!present(k, sign))
                continue;
            EXPECT_EQ(head[col], quantities[k].column);
            // Compared as numbers, because "1.79620" and 1.7962 are the same value. The equality
            // is exact, so both texts must round alike before they print.
            EXPECT_EQ(j[quantities[k].key].get<double>(), strtod(f[col].c_str(), nullptr))
                << quantities[k].key;
            col++;
        }
        EXPECT_EQ(j.contains("energy_export"), sign);
    }
    // Each quantity has its own count of decimals: power three, current five, power factor four,
    // energy seven. Trailing zeros are kept, and 59.99951 Hz carries all the way up to "60.000".
    std::vector<std::string> f = fields(csv_row(x, false));
    EXPECT_EQ(f[2], "368.419");
    EXPECT_EQ(f[4], "1.79620");
    EXPECT_EQ(f[6], "0.8920");
    EXPECT_EQ(f[7], "60.000");
    EXPECT_EQ(f[8], "0.0001024");
    EXPECT_EQ(f[11], "0.022");
}

TEST(TarnologRecord, ValueNotMeasuredIsEmptyInCsvAndNullInJson)
{
    logrec x = sample();
    // NAN is how a record says that a quantity was not measured. JSON has no such number, hence
    // the null.
    x.v[Q_VTHD] = NAN;
    auto j = nlohmann::json::parse(state_json(x, false));
    EXPECT_TRUE(j["voltage_thd"].is_null());
    std::vector<std::string> f = fields(csv_row(x, false));
    // The field is empty but still there, so the columns behind it keep their places.
    EXPECT_EQ(f[12], "");
}

// The way back from text to record, for both layouts, for damaged lines and for a file with fewer
// columns.
TEST(TarnologRecord, RowReadBackIsTheRowWritten)
{
    logrec x = sample();
    for (bool sign : {false, true}) {
        std::string head = csv_header(sign);
        // The parser is given lines without their newline, so it is cut from the header here and
        // from the row below.
        std::vector<std::string> cols = csv_columns(head.substr(0, head.size() - 1));
        std::string row = csv_row(x, sign);
        logrec y;
        ASSERT_TRUE(parse_csv_row(cols, row.substr(0, row.size() - 1), &y));
        EXPECT_EQ(y.ms, x.ms);
        for (int k = 0; k < NQ; k++) {
            // What comes back is the rounded value, not the one measured: 368.419 for 368.41943.
            // Comparing with x.v[k] itself would fail.
            if (present(k, sign))
                EXPECT_EQ(y.v[k], rounded_value(x, k)) << quantities[k].key;
            else
                EXPECT_TRUE(std::isnan(y.v[k])) << quantities[k].key;
        }
        // A row cut short, or one of another file's columns, is no row.
        EXPECT_FALSE(parse_csv_row(cols, row.substr(0, row.size() / 2), &y));
        EXPECT_FALSE(parse_csv_row(cols, "time,unix_time", &y));
    }
    // An older file's columns: what it has is read, the rest is NaN.
    auto old = csv_columns("time,unix_time,power_w,voltage_v,current_a,apparent_va,"
                           "power_factor,frequency_hz,energy_kwh");
    logrec y;
    // The row ends in a carriage return, as in a file with CRLF line ends. It touches the last
    // field, the energy, which must still read as 0.0003071.
    ASSERT_TRUE(parse_csv_row(old, "2026-12-14T11:23:29.026Z,1797247409.026,368.419,229.951,"
                                   "1.79620,413.038,0.8920,60.000,0.0003071\r",
                              &y));
    EXPECT_EQ(y.v[Q_ENERGY], 0.0003071);
    EXPECT_TRUE(std::isnan(y.v[Q_ENERGY_EXPORT]));
}

TEST(TarnologRecord, DiscoveryConfigsForHomeAssistant)
{
    // In the order in which the configs are returned. A nullptr means that the key must be missing
    // from the JSON, not empty. The lowest and highest power and the gap have no entry, as they
    // get no config.
    struct want {
        const char *key, *devclass, *unit, *stateclass;
    } wants[] = {
        {"power", "power", "W", "measurement"},
        {"voltage", "voltage", "V", "measurement"},
        {"current", "current", "A", "measurement"},
        {"apparent_power", "apparent_power", "VA", "measurement"},
        {"power_factor", "power_factor", "%", "measurement"},
        {"frequency", "frequency", "Hz", "measurement"},
        {"energy", "energy", "kWh", "total_increasing"},
        {"energy_export", "energy", "kWh", "total_increasing"},
        {"voltage_thd", nullptr, "%", "measurement"},
        {"current_thd", nullptr, "%", "measurement"},
        {"displacement_pf", "power_factor", "%", "measurement"},
        {"clipped", "problem", nullptr, nullptr},
    };
    const size_t nwant = sizeof wants / sizeof wants[0];
    for (bool sign : {false, true}) {
        auto cfgs = discovery_configs("homeassistant", "fridge", "tarnoke/fridge", sign);
        // Twelve configs with the sign and eleven without, where energy_export drops out. Fatal,
        // as cfgs is indexed below.
        ASSERT_EQ(cfgs.size(), sign ? nwant : nwant - 1);
        std::set<std::string> ids;
        nlohmann::json device;
        size_t k = 0;
        for (const want &w : wants) {
            // Only the table moves on here. k stays, so the next wanted entry still meets its own
            // config.
            if (!sign && std::string(w.key) == "energy_export")
                continue;
            const discovery_msg &c = cfgs[k++];
            // A problem is a binary sensor: on or off, no unit, no state class.
            bool binary = w.unit == nullptr;
            EXPECT_EQ(c.topic, std::string("homeassistant/") +
                                   (binary ? "binary_sensor" : "sensor") + "/fridge/" + w.key +
                                   "/config");
            auto j = nlohmann::json::parse(c.payload);
            if (w.devclass)
                EXPECT_EQ(j["device_class"], w.devclass);
            else
                EXPECT_FALSE(j.contains("device_class")) << w.key;
            if (binary) {
                EXPECT_FALSE(j.contains("unit_of_measurement")) << w.key;
                EXPECT_FALSE(j.contains("state_class")) << w.key;
            } else {
                EXPECT_EQ(j["unit_of_measurement"], w.unit);
                EXPECT_EQ(j["state_class"], w.stateclass);
            }
            EXPECT_EQ(j["state_topic"], "tarnoke/fridge/state");
            EXPECT_EQ(j["availability_topic"], "tarnoke/fridge/status");
            // The template must read the same key that the state message writes, or the entity
            // would stay without a value.
            EXPECT_NE(j["value_template"].get<std::string>().find(std::string("value_json.") +
                                                                  w.key),
                      std::string::npos);
            EXPECT_TRUE(j["name"].is_string());
            // A set drops duplicates, so its size equals the number of configs only if no two
            // share an id. Home Assistant refuses a second entity with an id it already has.
            ids.insert(j["unique_id"].get<std::string>());
            // k has already moved past the first config here, so 1 means the first one. Its device
            // block is the pattern for the rest: the same identifiers are what puts the entities
            // under one device.
            if (k == 1)
                device = j["device"];
            EXPECT_EQ(j["device"], device);
        }
        EXPECT_EQ(ids.size(), cfgs.size());
        EXPECT_FALSE(device["identifiers"].empty());
    }
}

// Index k holds order k + 1, so [0] is the fundamental and [49] the 50th harmonic.
TEST(TarnologRecord, HarmonicsMessageHasFiftyOrdersEach)
{
    logharm h;
    h.ms = 1797245482229LL;
    for (int k = 0; k < LOG_NHARM; k++) {
        // Falls with the order, so that each place has its own value and a shifted array would
        // show.
        h.v[k] = 230.0f / (k + 1);
        h.i[k] = 1.5f / (k + 1);
    }
    auto j = nlohmann::json::parse(harmonics_json(h));
    EXPECT_EQ(j["time"], "2026-12-14T10:51:22.229Z");
    // A plain 50 and not LOG_NHARM, so a change of the constant shows up here as a change of the
    // message.
    ASSERT_EQ(j["voltage"].size(), 50u);
    ASSERT_EQ(j["current"].size(), 50u);
    EXPECT_EQ(j["voltage"][0].get<double>(), 230.0);
    // The third order: 1.5 / 3 = 0.5. The 50th voltage is 230 / 50 = 4.6. Both get a tolerance for
    // the float and the printed digits.
    EXPECT_NEAR(j["current"][2].get<double>(), 0.5, 1e-4);
    EXPECT_NEAR(j["voltage"][49].get<double>(), 4.6, 1e-3);
}

// The extension is what follows the last dot of the last path component, and it is replaced. A dot
// in a directory's name or at the start of the file's name begins no extension, so there ".csv" is
// added. An empty path gives the fixed name.
TEST(TarnologRecord, DefaultCsvPathFromTheDataPath)
{
    struct {
        const char *data, *csv;
    } cases[] = {
        {"", "tarnolog.csv"},
        {"/home/me/power/fridge.dat", "/home/me/power/fridge.csv"},
        {"run", "run.csv"},
        {"my.data/run", "my.data/run.csv"},
        {"/x/.hidden", "/x/.hidden.csv"},
        {"a.b.c", "a.b.csv"},
        {"with blank.dat", "with blank.csv"},
    };
    for (auto &c : cases)
        EXPECT_EQ(default_csv(c.data), c.csv) << c.data;
}

// /metrics' text of rows: a circuit's series carry its name (escaped), the
// calibration file's single row none; a row not taken yet is left out,
// and each family has one HELP whatever the rows.
TEST(TarnologRecord, PrometheusTextLabelsEachCircuit)
{
    // Everything starts as not measured, so only the quantities set below may appear in the text.
    logrec a = {}, b = {};
    for (int k = 0; k < NQ; k++)
        a.v[k] = b.v[k] = NAN;
    a.ms = 1765000000123;
    a.v[Q_POWER] = 1234.5678;
    a.v[Q_ENERGY] = 1.5;
    // Copied after the energy is set, so b has the 1.5 kWh as well; only its power and clipped
    // time differ.
    b = a;
    b.v[Q_POWER] = -20;
    b.v[Q_CLIPPED] = 0.25;
    // The status board's samples as the logger writes them.
    std::vector<board_sample> t = {
        {B_CAPTURE_UP, "", 1, ""}, {B_ROWS, "", 7, ""}, {B_GAP, "", 0.25, ""}};
    // The third circuit has a's full row but a 0 in the list of rows taken, and that alone must
    // keep it out.
    std::string o = prom_text("box", {"heat \"pump\"\\1", "solar", "mains"}, {a, b, a},
                              {1, 1, 0}, false, t);
    // In a label value a quote becomes \" and a backslash \\. The C++ literal escapes both once
    // more. The power is rounded as in the CSV, 1234.5678 to 1234.568.
    EXPECT_NE(o.find("tarnoke_power_watts{node=\"box\",circuit=\"heat \\\"pump\\\"\\\\1\"} "
                     "1234.568\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("tarnoke_power_watts{node=\"box\",circuit=\"solar\"} -20\n"),
              std::string::npos)
        << o;
    EXPECT_EQ(o.find("circuit=\"mains\""), std::string::npos) << o;
    // Prometheus counts in base units: 1.5 kWh times 3,600,000 is 5,400,000 J.
    EXPECT_NE(o.find("tarnoke_energy_joules_total{node=\"box\",circuit=\"solar\"} 5400000\n"),
              std::string::npos)
        << o;
    // The first and the last place found are the same, so the two circuits with a row share one
    // HELP line.
    EXPECT_EQ(o.find("# HELP tarnoke_power_watts"), o.rfind("# HELP tarnoke_power_watts"));
    EXPECT_EQ(o.find("tarnoke_voltage_volts"), std::string::npos) << o;    // not measured
    // A clipped row's time, a gauge of its own.
    EXPECT_NE(o.find("# TYPE tarnoke_clipped_seconds gauge\n"
                     "tarnoke_clipped_seconds{node=\"box\",circuit=\"solar\"} 0.25\n"),
              std::string::npos)
        << o;
    EXPECT_NE(o.find("tarnoke_readings_total{node=\"box\"} 7\n"), std::string::npos) << o;
    // No MQTT sample was passed in, so its families are missing altogether and not shown as 0.
    EXPECT_EQ(o.find("mqtt"), std::string::npos);

    // An empty circuit name means no circuit label at all. The MQTT state is a sample of words
    // with NAN as its value, and it has no place in a text of numbers.
    std::string one = prom_text("box", {""}, {a}, {1}, false,
                                {{B_CAPTURE_UP, "", 0, ""}, {B_ROWS, "", 7, ""},
                                 {B_MQTT_QUEUED, "", 3, ""}, {B_MQTT_STATE, "", NAN, "waiting"},
                                 {B_DIPS, "voltage=\"L1\"", 2, ""}});
    EXPECT_NE(one.find("tarnoke_voltage_dips_total{node=\"box\",voltage=\"L1\"} 2\n"),
              std::string::npos)
        << one;
    EXPECT_EQ(one.find("waiting"), std::string::npos) << one;
    EXPECT_NE(one.find("tarnoke_power_watts{node=\"box\"} 1234.568\n"), std::string::npos) << one;
    EXPECT_NE(one.find("tarnoke_capture_up{node=\"box\"} 0\n"), std::string::npos) << one;
    EXPECT_NE(one.find("tarnoke_mqtt_queued_readings{node=\"box\"} 3\n"), std::string::npos);
    EXPECT_EQ(one.find("circuit="), std::string::npos);
}

// Rows merged read as the one row they span: mean power, RMS of the
// voltages, the extremes of both, the later register, the gaps added.
TEST(TarnologRecord, MergedRowsReadAsOne)
{
    logrec a = {}, b = {};
    for (int k = 0; k < NQ; k++)
        a.v[k] = b.v[k] = NAN;
    a.ms = 1000;
    b.ms = 1500;
    a.v[Q_POWER] = 100, b.v[Q_POWER] = 300;
    a.v[Q_VOLTAGE] = 3, b.v[Q_VOLTAGE] = 4;
    a.v[Q_POWER_MIN] = 90, b.v[Q_POWER_MIN] = 250;
    a.v[Q_POWER_MAX] = 110, b.v[Q_POWER_MAX] = 350;
    a.v[Q_ENERGY] = 1, b.v[Q_ENERGY] = 2;
    a.v[Q_GAP] = 0.1, b.v[Q_GAP] = 0.2;
    a.v[Q_CLIPPED] = 0, b.v[Q_CLIPPED] = 0.4;
    b.v[Q_FREQ] = 50;       // not measured in the first
    // The result goes into a. The second row holds for the mean as much as the first: (100 + 300)
    // / 2 = 200.
    merge_rows(&a, 1, b);
    EXPECT_DOUBLE_EQ(a.v[Q_POWER], 200);
    // The root of the mean square, (9 + 16) / 2 = 12.5, about 3.536 where a plain mean would give
    // 3.5.
    EXPECT_DOUBLE_EQ(a.v[Q_VOLTAGE], std::sqrt(12.5));
    EXPECT_EQ(a.v[Q_POWER_MIN], 90);
    EXPECT_EQ(a.v[Q_POWER_MAX], 350);
    // The energy is a register reading, so the later one stands; a sum would count the first row
    // twice.
    EXPECT_EQ(a.v[Q_ENERGY], 2);
    // 0.1 + 0.2 is not exactly 0.3 in binary, hence the tolerance.
    EXPECT_NEAR(a.v[Q_GAP], 0.3, 1e-12);
    EXPECT_NEAR(a.v[Q_CLIPPED], 0.4, 1e-12);
    // A quantity missing in one row takes the other's value, and the NAN does not spread into the
    // result.
    EXPECT_EQ(a.v[Q_FREQ], 50);
    EXPECT_EQ(a.ms, 1500);
}

}  // namespace

// Each column's own unit: the one its name ends in, and a ratio none
// (a power factor is not a percentage, whatever Home Assistant shows).
TEST(TarnologRecord, EachColumnHasItsOwnUnit)
{
    // The underscore is part of each suffix, so at most one can match: "apparent_va" ends in "_va"
    // but not in "_a".
    const std::pair<const char *, const char *> suffix[] = {
        {"_w", "W"}, {"_v", "V"}, {"_a", "A"}, {"_va", "VA"}, {"_hz", "Hz"},
        {"_kwh", "kWh"}, {"_s", "s"}, {"_pct", "%"}};
    for (int k = 0; k < NQ; k++) {
        std::string col = quantities[k].column, want = "";
        for (auto &s : suffix) {
            std::string end = s.first;
            // The size is compared first, because the subtraction is unsigned and would wrap for a
            // name shorter than the suffix.
            if (col.size() > end.size() && col.compare(col.size() - end.size(), end.size(), end) == 0)
                want = s.second;
        }
        // A ratio's unit is an empty string and must not be a null pointer, from which no
        // std::string can be made.
        EXPECT_EQ(std::string(quantities[k].unit), want) << col;
    }
    EXPECT_STREQ(quantities[Q_PF].unit, "");
    EXPECT_STREQ(quantities[Q_DPF].unit, "");
    EXPECT_STREQ(quantities[Q_POWER_MIN].unit, "W");
    EXPECT_STREQ(quantities[Q_POWER_MAX].unit, "W");
    EXPECT_STREQ(quantities[Q_GAP].unit, "s");
    EXPECT_STREQ(quantities[Q_ENERGY].unit, "kWh");
}

// The status board: counters add up, a source is read when the board is,
// samples come in the table's order whatever the order written, and a
// label set is its own sample.
TEST(TarnologRecord, StatusBoardKeepsNamedSamples)
{
    // The board is one for the whole process, so what an earlier test left on it would be counted
    // here.
    board_clear();
    int queued = 3;
    board_add(B_DIPS, 1, "voltage=\"L2\"");
    board_set(B_ROWS, 7);
    // The lambda holds a reference to queued and is called at each read, which is why the later 5
    // is seen and not the 3 of now.
    board_source(B_MQTT_QUEUED, [&] { return (double)queued; });
    board_source_text(B_MQTT_STATE, [] { return std::string("waiting"); });
    board_add(B_DIPS, 1, "voltage=\"L2\"");
    // Writing a 0 makes the sample exist. That differs from one not written, which reads as NAN
    // below.
    board_set(B_DIPS, 0, "voltage=\"L1\"");
    EXPECT_EQ(board_value(B_DIPS, "voltage=\"L2\""), 2);
    EXPECT_EQ(board_value(B_DIPS, "voltage=\"L1\""), 0);
    EXPECT_TRUE(std::isnan(board_value(B_PST, "voltage=\"L1\"")));
    EXPECT_FALSE(board_has(B_PUSH_ROWS));
    queued = 5;
    EXPECT_EQ(board_value(B_MQTT_QUEUED), 5);
    EXPECT_EQ(board_words(B_MQTT_STATE), "waiting");
    std::vector<board_sample> s = board_read();
    ASSERT_EQ(s.size(), 5u);
    // B_DIPS was written first but comes last, by its place in the table. Its two label sets keep
    // the order in which they were first written, L2 before L1.
    EXPECT_EQ(s[0].id, B_ROWS);
    EXPECT_EQ(s[1].id, B_MQTT_QUEUED);
    EXPECT_EQ(s[1].value, 5);
    EXPECT_EQ(s[2].text, "waiting");
    EXPECT_EQ(s[3].labels, "voltage=\"L2\"");
    EXPECT_EQ(s[4].labels, "voltage=\"L1\"");
    // Also takes the source off the board before queued goes out of scope; a read after that would
    // follow a dangling reference.
    board_clear();
    EXPECT_TRUE(board_read().empty());
}
