#include "mqttlink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "say.h"
#include "status.h"

#include <mosquitto.h>

namespace {

typedef std::chrono::steady_clock clk;

// At most this many readings are on their way at once; more would only
// wait in the client library, where a lost connection could not be seen.
const size_t window = 10;

// At most this many other messages wait while the broker is away.
const size_t max_messages = 1000;

// A reading, or another message (an event, a 10-minute value) on a topic
// of its own: both wait until the broker acknowledges them, in order.
struct queued {
    logrec x;
    std::string subtopic, payload;      // a message's; empty subtopic: a reading
    bool retain;
    int mid;            // message id while on its way, else 0
};

// The link's state: the configuration, the queue shared with the main
// thread, and what the thread knows of the connection.
struct link {
    mqttconf conf;
    mqtt_say say;
    std::thread thread;

    std::mutex lock;                    // guards the fields below it
    std::condition_variable wake;
    std::deque<queued> q;
    size_t nsent;                       // leading entries of q on their way
    size_t nmsgs;                       // entries of q that are messages
    unsigned long dropped;
    bool stopping;
    clk::time_point stop_by;
    std::vector<discovery_msg> more_discovery;

    std::vector<logharm> harm;          // the newest spectrum of each row
    std::vector<char> harm_fresh;       // not yet handed to the client

    std::atomic<const char *> state{"off"};
    std::atomic<bool> rediscover{false}; // Home Assistant came (back) online
    bool done;                          // the thread has ended

    // Only the link's thread touches these.
    int connack;                        // -1 until the CONNACK
    int status_mid;                     // "offline" on its way at the stop
    bool status_acked;
    char tlsmsg[256];                   // the TLS library's last complaint
    std::string lasterr;                // the last fault told
};

// Never destroyed: a thread still resolving a host name at the exit must
// not find its state gone.
link &L = *new link;

void say(int err, const std::string &text)
{
    if (L.say)
        L.say(err, text.c_str());
}

// A fault is told once until something changes, so a broker that stays
// away for a day does not fill the journal.
void fault(const std::string &text)
{
    if (text != L.lasterr)
        say(1, text);
    L.lasterr = text;
}

void on_connect(struct mosquitto *, void *, int rc)
{
    L.connack = rc;
}

void on_publish(struct mosquitto *, void *, int mid)
{
    if (mid == L.status_mid) {
        L.status_acked = true;
        return;
    }
    std::lock_guard<std::mutex> g(L.lock);
    for (size_t k = 0; k < L.nsent; k++) {
        if (L.q[k].mid == mid) {
            // Acknowledgements come in order; anything before this one
            // was acknowledged too (or dropped).
            for (size_t j = 0; j <= k; j++)
                L.nmsgs -= !L.q[j].subtopic.empty();
            L.q.erase(L.q.begin(), L.q.begin() + (long)k + 1);
            L.nsent -= k + 1;
            break;
        }
    }
}

// Drops the oldest reading, or the oldest message; one on its way is
// sent again in a new session if it matters, so it goes too. Under L.lock.
void drop_oldest(bool message)
{
    for (size_t k = 0; k < L.q.size(); k++) {
        if (L.q[k].subtopic.empty() == message)
            continue;
        L.q.erase(L.q.begin() + (long)k);
        if (k < L.nsent)
            L.nsent--;
        L.nmsgs -= message;
        return;
    }
}

// Home Assistant keeps no states of its own: when it starts it says
// "online" on its status topic and wants every config again.
void on_message(struct mosquitto *, void *, const struct mosquitto_message *msg)
{
    if (msg->payloadlen == 6 && memcmp(msg->payload, "online", 6) == 0)
        L.rediscover = true;
}

void on_log(struct mosquitto *, void *, int, const char *text)
{
    if (strncmp(text, "OpenSSL Error", 13) == 0) {
        const char *at = strstr(text, "error:");
        snprintf(L.tlsmsg, sizeof L.tlsmsg, "%s", at ? at : text);
    }
}

std::string where(void)
{
    return L.conf.host + ":" + std::to_string(L.conf.port);
}

std::string why(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(errno);
    if (rc == MOSQ_ERR_TLS && L.tlsmsg[0])
        return std::string("TLS failed: ") + L.tlsmsg;
    return mosquitto_strerror(rc);
}

bool stopping(void)
{
    std::lock_guard<std::mutex> g(L.lock);
    return L.stopping;
}

// The stop's grace is over: nothing more is tried.
bool past_grace(void)
{
    std::lock_guard<std::mutex> g(L.lock);
    return L.stopping && clk::now() >= L.stop_by;
}

// Stopped with something still to deliver and time left to try.
bool worth_last_try(void)
{
    std::lock_guard<std::mutex> g(L.lock);
    return !L.q.empty() && clk::now() < L.stop_by;
}

// Waits s seconds, or less when the program stops.
void pause(int s)
{
    std::unique_lock<std::mutex> g(L.lock);
    L.wake.wait_for(g, std::chrono::seconds(s), [] { return L.stopping; });
}

struct mosquitto *make_client(void)
{
    std::string id = "tarnolog-" + L.conf.nodeid;
    struct mosquitto *m = mosquitto_new(id.c_str(), true, nullptr);
    if (!m)
        return nullptr;
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_publish_callback_set(m, on_publish);
    mosquitto_message_callback_set(m, on_message);
    mosquitto_log_callback_set(m, on_log);
    std::string status = L.conf.prefix + "/status";
    int rc = mosquitto_will_set(m, status.c_str(), 7, "offline", 1, true);
    if (rc == MOSQ_ERR_SUCCESS && !L.conf.user.empty())
        rc = mosquitto_username_pw_set(m, L.conf.user.c_str(),
                                       L.conf.password.empty() ? nullptr
                                                               : L.conf.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !L.conf.cafile.empty())
        rc = mosquitto_tls_set(m, L.conf.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        fault("MQTT: cannot set up the client: " + why(rc));
        mosquitto_destroy(m);
        return nullptr;
    }
    return m;
}

// Hands the next readings of the queue to the client, up to the window.
// The topic prefix of a row's circuit.
const std::string &topic_of(int circuit)
{
    if (circuit < 0 || (size_t)circuit >= L.conf.topics.size())
        return L.conf.prefix;
    return L.conf.topics[(size_t)circuit];
}

int publish_queued(struct mosquitto *m)
{
    std::lock_guard<std::mutex> g(L.lock);
    while (L.nsent < L.q.size() && L.nsent < window) {
        queued &e = L.q[L.nsent];
        int rc;
        if (e.subtopic.empty()) {
            std::string topic = topic_of(e.x.circuit) + "/state";
            // Retained, so that a client that comes later (a restarted Home
            // Assistant) has the newest state at once.
            std::string payload = state_json(e.x, L.conf.sign);
            rc = mosquitto_publish(m, &e.mid, topic.c_str(), (int)payload.size(),
                                   payload.data(), 1, true);
        } else {
            std::string t = L.conf.prefix + "/" + e.subtopic;
            rc = mosquitto_publish(m, &e.mid, t.c_str(), (int)e.payload.size(),
                                   e.payload.data(), 1, e.retain);
        }
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
        L.nsent++;
    }
    // The spectra follow once the states of their rows are out.
    for (size_t k = 0; k < L.harm.size() && L.nsent == L.q.size(); k++) {
        if (!L.harm_fresh[k])
            continue;
        std::string payload = harmonics_json(L.harm[k]);
        std::string htopic = topic_of((int)k) + "/harmonics";
        int rc = mosquitto_publish(m, nullptr, htopic.c_str(), (int)payload.size(),
                                   payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS)
            return rc;
        L.harm_fresh[k] = false;
    }
    return MOSQ_ERR_SUCCESS;
}

int publish_retained(struct mosquitto *m, const std::string &topic, const std::string &text,
                     int *mid)
{
    return mosquitto_publish(m, mid, topic.c_str(), (int)text.size(), text.data(), 1, true);
}

// Connects and waits for the broker's answer (within 30 s, or the
// stop's grace). True when the broker took the login.
bool log_in(struct mosquitto *m)
{
    L.connack = -1;
    L.tlsmsg[0] = '\0';
    L.state = "connecting";
    // Asynchronous, so that a host that drops packets can't hold a stop.
    int rc = mosquitto_connect_async(m, L.conf.host.c_str(), L.conf.port, 60);
    if (rc != MOSQ_ERR_SUCCESS) {
        fault("MQTT: cannot connect to " + where() + ": " + why(rc));
        return false;
    }
    auto deadline = clk::now() + std::chrono::seconds(30);
    // A stop lets a connection under way finish within the stop's grace.
    while (L.connack < 0 && rc == MOSQ_ERR_SUCCESS && clk::now() < deadline && !past_grace())
        rc = mosquitto_loop(m, 100, 1);
    if (L.connack == 0)
        return true;
    if (L.connack > 0)
        fault("MQTT: " + where() + " refused the connection: " +
              mosquitto_connack_string(L.connack));
    else if (rc != MOSQ_ERR_SUCCESS)
        fault("MQTT: cannot connect to " + where() + ": " + why(rc));
    else if (!stopping())
        fault("MQTT: " + where() + " did not answer the connection");
    mosquitto_disconnect(m);
    return false;
}

// Every discovery config, the readings' and the others given.
int publish_discovery(struct mosquitto *m)
{
    std::vector<discovery_msg> all = discovery_configs(L.conf.discovery, L.conf.nodeid,
                                                       L.conf.prefix, L.conf.sign, L.conf.names);
    {
        std::lock_guard<std::mutex> g(L.lock);
        all.insert(all.end(), L.more_discovery.begin(), L.more_discovery.end());
    }
    int rc = MOSQ_ERR_SUCCESS;
    for (const discovery_msg &d : all)
        if (rc == MOSQ_ERR_SUCCESS)
            rc = publish_retained(m, d.topic, d.payload, nullptr);
    return rc;
}

// A clean stop: "offline" replaces the retained "online", and the will is
// not sent.
void log_out(struct mosquitto *m)
{
    L.status_acked = false;
    int rc = publish_retained(m, L.conf.prefix + "/status", "offline", &L.status_mid);
    auto end = clk::now() + std::chrono::seconds(2);
    while (rc == MOSQ_ERR_SUCCESS && !L.status_acked && clk::now() < end)
        rc = mosquitto_loop(m, 100, 1);
    mosquitto_disconnect(m);
    mosquitto_loop(m, 100, 1);
    L.state = "off";
}

// One connection from connect to its loss or the stop. Returns true when
// the broker took the login (the back-off starts afresh).
bool session(struct mosquitto *m)
{
    if (!log_in(m))
        return false;
    size_t n;
    {
        std::lock_guard<std::mutex> g(L.lock);
        L.nsent = 0;        // a new session: all of the queue goes again
        for (auto &e : L.q)
            e.mid = 0;
        n = L.q.size() - L.nmsgs;
    }
    L.lasterr.clear();
    L.state = "connected";
    say(0, "MQTT: connected to " + where() +
               (n ? " (" + std::to_string(n) + " readings queued)" : std::string()));
    int rc = publish_retained(m, L.conf.prefix + "/status", "online", nullptr);
    L.rediscover = !L.conf.discovery.empty();
    if (rc == MOSQ_ERR_SUCCESS && !L.conf.discovery.empty())
        rc = mosquitto_subscribe(m, nullptr, (L.conf.discovery + "/status").c_str(), 1);

    while (rc == MOSQ_ERR_SUCCESS) {
        if (L.rediscover.exchange(false))
            rc = publish_discovery(m);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = publish_queued(m);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_loop(m, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS)
            break;
        std::unique_lock<std::mutex> g(L.lock);
        if (L.stopping && (L.q.empty() || clk::now() >= L.stop_by)) {
            g.unlock();
            log_out(m);
            return true;
        }
    }
    L.state = "waiting";
    if (!stopping()) {
        {
            std::lock_guard<std::mutex> g(L.lock);
            n = L.q.size() - L.nmsgs;
        }
        fault("MQTT: lost the connection to " + where() + " (" + why(rc) +
              "); readings are kept until it is back (" + std::to_string(n) + " queued)");
    }
    return true;
}

void run(void)
{
    int backoff = 1;
    bool last_try = false;
    for (;;) {
        struct mosquitto *m = make_client();
        bool took = m && session(m);
        if (m)
            mosquitto_destroy(m);
        // A stop that comes while the link waits for its next try (or
        // loses the connection) tries the broker once more within its
        // grace, so a broker that came back meanwhile still gets the queue.
        if (stopping()) {
            if (last_try || !worth_last_try())
                break;
            last_try = true;
            continue;
        }
        backoff = took ? 1 : std::min(backoff * 2, 60);
        L.state = "waiting";
        pause(took ? 1 : backoff);
    }
    L.state = "off";
    std::lock_guard<std::mutex> g(L.lock);
    L.done = true;
    L.wake.notify_all();
}

}  // namespace

int mqtt_start(const mqttconf &conf, mqtt_say say)
{
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS)
        return 1;
    L.conf = conf;
    L.say = say;
    L.nsent = 0;
    L.nmsgs = 0;
    L.q.clear();
    L.dropped = 0;
    L.stopping = false;
    L.done = false;
    L.status_mid = -1;
    if (L.conf.topics.empty())
        L.conf.topics.assign(L.conf.names.size(), L.conf.prefix);
    L.harm.assign(L.conf.topics.size(), logharm());
    L.harm_fresh.assign(L.conf.topics.size(), 0);
    L.thread = std::thread(run);
    return 0;
}

void mqtt_push(const logrec &x)
{
    bool first = false;
    {
        std::lock_guard<std::mutex> g(L.lock);
        if (L.q.size() - L.nmsgs >= L.conf.capacity) {
            drop_oldest(false);
            first = L.dropped++ == 0;
        }
        L.q.push_back({x, std::string(), std::string(), false, 0});
    }
    if (first)
        say(1, "MQTT: the queue is full (" + std::to_string(L.conf.capacity) +
                   " readings); the oldest are dropped from now on and counted");
}

void mqtt_push_harmonics(const logharm &h)
{
    std::lock_guard<std::mutex> g(L.lock);
    if (h.circuit < 0 || (size_t)h.circuit >= L.harm.size())
        return;
    L.harm[(size_t)h.circuit] = h;
    L.harm_fresh[(size_t)h.circuit] = 1;
}

void mqtt_push_message(const std::string &subtopic, const std::string &payload, bool retain)
{
    if (subtopic.empty())
        return;
    std::lock_guard<std::mutex> g(L.lock);
    if (L.nmsgs >= max_messages)
        drop_oldest(true);
    L.q.push_back({logrec{}, subtopic, payload, retain, 0});
    L.nmsgs++;
}

void mqtt_add_discovery(const std::vector<discovery_msg> &configs)
{
    std::lock_guard<std::mutex> g(L.lock);
    L.more_discovery.insert(L.more_discovery.end(), configs.begin(), configs.end());
}

void mqtt_stop(double wait_s)
{
    if (!L.thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> g(L.lock);
        L.stopping = true;
        L.stop_by = clk::now() + std::chrono::milliseconds((long)(wait_s * 1000));
    }
    L.wake.notify_all();
    // Only a host name lookup that hangs can hold the thread past this.
    std::unique_lock<std::mutex> g(L.lock);
    bool ended = L.wake.wait_for(g, std::chrono::milliseconds((long)(wait_s * 1000) + 5000),
                                 [] { return L.done; });
    g.unlock();
    if (!ended) {
        L.thread.detach();
        return;
    }
    L.thread.join();
    mosquitto_lib_cleanup();
}

const char *mqtt_state(void)
{
    return L.state;
}

size_t mqtt_queued(void)
{
    std::lock_guard<std::mutex> g(L.lock);
    return L.q.size() - L.nmsgs;
}

size_t mqtt_queued_messages(void)
{
    std::lock_guard<std::mutex> g(L.lock);
    return L.nmsgs;
}

unsigned long mqtt_dropped(void)
{
    std::lock_guard<std::mutex> g(L.lock);
    return L.dropped;
}

namespace {

mqttconf sinkconf;

void tell_link(int err, const char *text)
{
    tell(err, text);
}

// The password is the file's first line; it is never printed.
int read_password(const std::string &path, std::string *pw)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        tell(1, "cannot read the password file " + path + ": " + strerror(errno));
        return 1;
    }
    char buf[1024];
    if (fgets(buf, sizeof buf, f) == nullptr)
        buf[0] = '\0';
    fclose(f);
    size_t n = strcspn(buf, "\r\n");
    pw->assign(buf, n);
    memset(buf, 0, sizeof buf);
    return 0;
}

bool sink_wanted(const logconf &c)
{
    return !c.o.host.empty();
}

int sink_start(const logconf &)
{
    if (mqtt_start(sinkconf, tell_link) != 0) {
        tell(1, "the MQTT client library did not start");
        return 1;
    }
    board_source_text(B_MQTT_STATE, [] { return std::string(mqtt_state()); });
    board_source(B_MQTT_QUEUED, [] { return (double)mqtt_queued(); });
    board_source(B_MQTT_DROPPED, [] { return (double)mqtt_dropped(); });
    return 0;
}

void sink_put(const logrec &x, const logharm *h, const logstats &)
{
    mqtt_push(x);
    if (h)
        mqtt_push_harmonics(*h);
}

// Events as they come, ten-minute values retained (a restarted Home
// Assistant shows the last one), after the readings queued before them.
void sink_quality(const logqual &q)
{
    mqtt_push_message(q.topic, q.json, !q.event);
}

void sink_stop(int status)
{
    mqtt_stop(status == 0 ? 5 : 1);
    size_t left = mqtt_queued();
    if (left)
        tell(1, "MQTT: " + std::to_string(left) +
                    " readings were not delivered (the CSV holds them)");
    size_t msgs = mqtt_queued_messages();
    if (msgs)
        tell(1, "MQTT: " + std::to_string(msgs) + " power-quality message" +
                    (msgs == 1 ? " was" : "s were") +
                    " not delivered (events.csv and quality.csv hold them)");
    if (mqtt_dropped())
        tell(1, "MQTT: " + std::to_string(mqtt_dropped()) +
                    " readings were dropped from the full queue");
}

}  // namespace

int mqtt_setup(const logconf &c)
{
    const logopts &o = c.o;
    if (o.host.empty())
        return 0;
    mqttconf &mc = sinkconf;
    mc.host = o.host;
    mc.port = o.port;
    mc.user = o.user;
    mc.cafile = o.cafile;
    mc.sign = o.signed_;
    if (!o.pwfile.empty() && read_password(o.pwfile, &mc.password) != 0)
        return 1;
    if (!o.cafile.empty() && access(o.cafile.c_str(), R_OK) != 0) {
        tell(1, "cannot read the CA file " + o.cafile + ": " + strerror(errno));
        return 1;
    }
    mc.nodeid = c.nodeid;
    mc.prefix = c.prefix;
    mc.names.clear();
    mc.topics.clear();
    for (const logcircuit &k : c.circuits) {
        mc.names.push_back(k.name);
        mc.topics.push_back(k.topic);
    }
    mc.discovery = o.discovery;
    // A day of rows at 3 s at least; a whole day at intervals down to 1 s.
    double perday = o.interval > 0 ? 86400 / o.interval : 86400;
    mc.capacity = (size_t)std::max(28800.0, std::min(perday, 86400.0));
    return 0;
}

const sink mqtt_sink = {"MQTT", sink_wanted, sink_start, sink_put, sink_quality, nullptr, sink_stop};
