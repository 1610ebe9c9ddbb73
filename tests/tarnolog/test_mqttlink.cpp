// The broker link on its own: a full queue drops its oldest readings and
// says so once; what is left goes out in order once the broker is back.
// Events wait in the same queue as the readings, in order, until the
// broker acknowledges them.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "mqttlink.h"

namespace {

std::mutex said_lock;
std::vector<std::string> said;

void collect(int err, const char *text)
{
    std::lock_guard<std::mutex> g(said_lock);
    said.push_back(std::string(err ? "E " : "I ") + text);
}

TEST(TarnologLink, FullQueueDropsTheOldestAndTheRestArriveInOrder)
{
    Broker b;
    b.start("log_type all\n");
    // A persistent subscription, kept by the broker over its restart, so
    // nothing published before this client is back is lost to it.
    Child sub;
    std::string out = b.dir.file("sub.txt");
    sub.start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(b.port), "-c", "-i",
               "linksub", "-q", "1", "-t", "tarnoke/link/state"},
              b.dir.path, out, b.dir.file("sub.err"));
    ASSERT_TRUE(eventually(
        [&] { return slurp(b.dir.file("broker.err")).find("Sending SUBACK to linksub") !=
                     std::string::npos; },
        10));
    b.stop();

    mqttconf c;
    c.host = "127.0.0.1";
    c.port = b.port;
    c.prefix = "tarnoke/link";
    c.nodeid = "link";
    c.capacity = 3;
    ASSERT_EQ(mqtt_start(c, collect), 0);
    for (int k = 1; k <= 5; k++) {
        logrec x{};
        x.ms = 1000LL * k;
        x.v[Q_POWER] = k;
        mqtt_push(x);
    }
    EXPECT_EQ(mqtt_dropped(), 2u);
    EXPECT_EQ(mqtt_queued(), 3u);
    b.start();
    ASSERT_TRUE(eventually([] { return mqtt_queued() == 0; }, 20));
    ASSERT_TRUE(eventually([&] { return lines(slurp(out)).size() >= 3; }, 10));
    mqtt_stop(2);
    sub.signal(SIGTERM);
    sub.wait(5);

    auto got = lines(slurp(out));
    ASSERT_EQ(got.size(), 3u);
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(nlohmann::json::parse(got[k])["power"].get<double>(), k + 3);
    std::lock_guard<std::mutex> g(said_lock);
    int full = 0, connected = 0;
    for (auto &s : said) {
        full += s.find("E MQTT: the queue is full (3 readings)") == 0;
        connected += s.find("I MQTT: connected to 127.0.0.1:") == 0;
    }
    EXPECT_EQ(full, 1);
    EXPECT_EQ(connected, 1);
}

logrec reading(int k)
{
    logrec x{};
    x.ms = 1000LL * k;
    x.v[Q_POWER] = k;
    return x;
}

// What a subscriber to tarnoke/ord/# got, in order, as "r3" for the
// reading of power 3 and "e1" for the event {"n":1}; a repeat (sent again
// after a lost connection) is left out.
std::vector<std::string> arrivals(const Sub &s)
{
    std::vector<std::string> r;
    for (auto &m : s.msgs()) {
        if (m.topic != "tarnoke/ord/event" && m.topic != "tarnoke/ord/state")
            continue;
        nlohmann::json j = nlohmann::json::parse(m.payload);
        std::string a = m.topic == "tarnoke/ord/event"
                            ? "e" + std::to_string(j["n"].get<int>())
                            : "r" + std::to_string((int)j["power"].get<double>());
        if (std::find(r.begin(), r.end(), a) == r.end())
            r.push_back(a);
    }
    return r;
}

// Readings from..to with an event after one of them.
std::vector<std::string> in_order(int from, int to, int event_after, int event)
{
    std::vector<std::string> r;
    for (int k = from; k <= to; k++) {
        r.push_back("r" + std::to_string(k));
        if (k == event_after)
            r.push_back("e" + std::to_string(event));
    }
    return r;
}

// More readings queued than the link sends at once, then an event: it
// comes after all of them. Then a broker that stops answering (stopped,
// then killed, so the kernel took what was sent and nobody read it): the
// event on its way then is sent again in the next session, in its place.
TEST(TarnologLink, EventsWaitForTheAcknowledgementInOrderWithTheReadings)
{
    Broker b;
    b.start("log_type all\n");
    Sub s;
    s.start(b, "tarnoke/ord/#", {"-c"});
    b.stop();

    mqttconf c;
    c.host = "127.0.0.1";
    c.port = b.port;
    c.prefix = "tarnoke/ord";
    c.nodeid = "ord";
    ASSERT_EQ(mqtt_start(c, collect), 0);
    for (int k = 1; k <= 14; k++)
        mqtt_push(reading(k));
    mqtt_push_message("event", "{\"n\":1}", false);
    mqtt_push(reading(15));
    EXPECT_EQ(mqtt_queued(), 15u);
    EXPECT_EQ(mqtt_queued_messages(), 1u);
    b.start();
    ASSERT_TRUE(eventually([] { return mqtt_queued() + mqtt_queued_messages() == 0; }, 20));
    ASSERT_TRUE(eventually([&] { return arrivals(s).size() >= 16; }, 10));
    EXPECT_EQ(arrivals(s), in_order(1, 15, 14, 1));

    b.proc.signal(SIGSTOP);
    mqtt_push(reading(16));
    mqtt_push_message("event", "{\"n\":2}", false);
    mqtt_push(reading(17));
    // Handed to the client and written, never acknowledged.
    sleep_s(1);
    EXPECT_EQ(mqtt_queued_messages(), 1u);
    b.proc.signal(SIGKILL);
    b.proc.wait(10);
    b.start();
    ASSERT_TRUE(eventually([] { return mqtt_queued() + mqtt_queued_messages() == 0; }, 20));
    ASSERT_TRUE(eventually([&] { return arrivals(s).size() >= 19; }, 10)) << arrivals(s).size();
    mqtt_stop(2);
    s.stop();
    std::vector<std::string> want = in_order(1, 15, 14, 1);
    for (auto &a : in_order(16, 17, 16, 2))
        want.push_back(a);
    EXPECT_EQ(arrivals(s), want);
}

}  // namespace
