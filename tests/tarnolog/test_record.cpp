// The texts made of a reading: the CSV row and the MQTT message carry the
// same numbers, and the discovery configs what Home Assistant needs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "record.h"

namespace {

logrec sample(void)
{
    logrec x;
    x.ms = 1797245482229LL;     // 2026-12-14T10:51:22.229Z
    x.r.power = 368.41943f;
    x.r.vrms = 229.95068f;
    x.r.irms = 1.7962047f;
    x.r.apparent = 413.03757f;
    x.r.pf = 0.89196f;
    x.r.freq = 59.99951f;
    x.energy = 0.000102449;
    return x;
}

TEST(TarnologRecord, IsoTimeInUtcWithMilliseconds)
{
    EXPECT_EQ(iso_time(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(iso_time(1797245482229LL), "2026-12-14T10:51:22.229Z");
    EXPECT_EQ(iso_time(951782400999LL), "2000-02-29T00:00:00.999Z");
}

TEST(TarnologRecord, CsvRowAndStateMessageCarryTheSameNumbers)
{
    logrec x = sample();
    std::string row = csv_row(x);
    ASSERT_EQ(row.back(), '\n');
    row.pop_back();
    std::vector<std::string> f = split(row, ',');
    std::vector<std::string> head = split(std::string(csv_header).substr(0, strlen(csv_header) - 1), ',');
    ASSERT_EQ(f.size(), head.size());
    EXPECT_EQ(f[0], "2026-12-14T10:51:22.229Z");
    EXPECT_EQ(f[1], "1797245482.229");

    auto j = nlohmann::json::parse(state_json(x));
    EXPECT_EQ(j["time"], f[0]);
    const char *keys[] = {"power", "voltage", "current", "apparent_power",
                          "power_factor", "frequency", "energy"};
    for (int k = 0; k < 7; k++)
        EXPECT_EQ(j[keys[k]].get<double>(), strtod(f[k + 2].c_str(), nullptr)) << keys[k];
    EXPECT_EQ(f[2], "368.419");
    EXPECT_EQ(f[4], "1.79620");
    EXPECT_EQ(f[6], "0.8920");
    EXPECT_EQ(f[7], "60.000");
    EXPECT_EQ(f[8], "0.0001024");
    EXPECT_EQ(j.size(), 8u);
}

TEST(TarnologRecord, ValueThatIsNotANumberIsNullInJson)
{
    logrec x = sample();
    x.r.freq = NAN;
    auto j = nlohmann::json::parse(state_json(x));
    EXPECT_TRUE(j["frequency"].is_null());
}

TEST(TarnologRecord, DiscoveryConfigsForHomeAssistant)
{
    auto cfgs = discovery_configs("homeassistant", "fridge", "tarnoke/fridge");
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
    };
    ASSERT_EQ(cfgs.size(), 7u);
    std::set<std::string> ids;
    nlohmann::json device;
    for (size_t k = 0; k < 7; k++) {
        EXPECT_EQ(cfgs[k].topic,
                  std::string("homeassistant/sensor/fridge/") + wants[k].key + "/config");
        auto j = nlohmann::json::parse(cfgs[k].payload);
        EXPECT_EQ(j["device_class"], wants[k].devclass);
        EXPECT_EQ(j["unit_of_measurement"], wants[k].unit);
        EXPECT_EQ(j["state_class"], wants[k].stateclass);
        EXPECT_EQ(j["state_topic"], "tarnoke/fridge/state");
        EXPECT_EQ(j["availability_topic"], "tarnoke/fridge/status");
        EXPECT_NE(j["value_template"].get<std::string>().find(wants[k].key), std::string::npos);
        EXPECT_TRUE(j["name"].is_string());
        ids.insert(j["unique_id"].get<std::string>());
        if (k == 0)
            device = j["device"];
        EXPECT_EQ(j["device"], device);
    }
    EXPECT_EQ(ids.size(), 7u);
    EXPECT_FALSE(device["identifiers"].empty());
}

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

TEST(TarnologRecord, EnergyIsTheTrapezoidInKilowattHours)
{
    EXPECT_DOUBLE_EQ(energy_step(100, 300, 3600), 0.2);
    EXPECT_DOUBLE_EQ(energy_step(1000, 1000, 3), 1000.0 * 3 / 3600 / 1000);
    EXPECT_EQ(energy_step(500, 500, 0), 0);
}

}  // namespace
