// The command line as a pure function: what each word gives, and the
// words that must be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace {

int parse(std::vector<std::string> words, logopts *o, std::string *err)
{
    words.insert(words.begin(), "tarnolog");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char *> before = argv;
    int r = parse_options((int)words.size(), argv.data(), o, err);
    EXPECT_EQ(argv, before) << "argv was permuted";
    return r;
}

TEST(TarnologOptions, DefaultsWithoutArguments)
{
    logopts o;
    std::string err;
    ASSERT_EQ(parse({}, &o, &err), OPT_RUN);
    EXPECT_EQ(o.interval, 3);
    EXPECT_EQ(o.duration, 0);
    EXPECT_EQ(o.csv, "");
    EXPECT_FALSE(o.man || o.rev || o.quiet);
    EXPECT_EQ(o.host, "");
    EXPECT_EQ(o.discovery, "homeassistant");
}

TEST(TarnologOptions, EveryOptionTakesItsValue)
{
    logopts o;
    std::string err;
    ASSERT_EQ(parse({"--interval", "0.5", "--duration=60", "--csv", "a b.csv", "--man", "--rev",
                     "--quiet", "--mqtt", "broker.lan:1884", "--mqtt-user", "meter",
                     "--mqtt-password-file", "/etc/pw", "--mqtt-cafile", "/etc/ca.pem",
                     "--topic", "home/fridge", "--discovery-prefix", "ha", "--node-id",
                     "fridge-1", "--declared", "220", "--start", "0.025"},
                    &o, &err),
              OPT_RUN)
        << err;
    EXPECT_EQ(o.interval, 0.5);
    EXPECT_EQ(o.duration, 60);
    EXPECT_EQ(o.csv, "a b.csv");
    EXPECT_TRUE(o.man && o.rev && o.quiet);
    EXPECT_EQ(o.host, "broker.lan");
    EXPECT_EQ(o.port, 1884);
    EXPECT_EQ(o.user, "meter");
    EXPECT_EQ(o.pwfile, "/etc/pw");
    EXPECT_EQ(o.cafile, "/etc/ca.pem");
    EXPECT_EQ(o.topic, "home/fridge");
    EXPECT_EQ(o.discovery, "ha");
    EXPECT_EQ(o.nodeid, "fridge-1");
    EXPECT_EQ(o.declared, 220);
    EXPECT_EQ(o.start, 0.025);
}

TEST(TarnologOptions, BrokerAddressAndDefaultPorts)
{
    struct {
        std::vector<std::string> words;
        std::string host;
        int port;
    } cases[] = {
        {{"--mqtt", "localhost"}, "localhost", 1883},
        {{"--mqtt", "10.0.0.2:8884"}, "10.0.0.2", 8884},
        {{"--mqtt", "[::1]"}, "::1", 1883},
        {{"--mqtt", "[fe80::1]:1999"}, "fe80::1", 1999},
        {{"--mqtt", "h", "--mqtt-cafile", "ca.pem"}, "h", 8883},
        {{"--mqtt", "h:1883", "--mqtt-cafile", "ca.pem"}, "h", 1883},
    };
    for (auto &c : cases) {
        logopts o;
        std::string err;
        ASSERT_EQ(parse(c.words, &o, &err), OPT_RUN) << c.words[1] << ": " << err;
        EXPECT_EQ(o.host, c.host);
        EXPECT_EQ(o.port, c.port) << c.words[1];
    }
}

TEST(TarnologOptions, NoDiscoveryAndHelp)
{
    logopts o;
    std::string err;
    ASSERT_EQ(parse({"--no-discovery"}, &o, &err), OPT_RUN);
    EXPECT_EQ(o.discovery, "");
    EXPECT_EQ(parse({"--interval", "5", "--help"}, &o, &err), OPT_HELP);
}

TEST(TarnologOptions, PushTakesItsUrlFormatTokenFileAndTags)
{
    logopts o;
    std::string err;
    ASSERT_EQ(parse({"--push", "https://db.example:8428/api/v1/write", "--push-format",
                     "prometheus", "--push-token-file", "/run/credentials/t", "--push-cafile",
                     "/etc/ca.pem", "--push-tag", "house=north wing", "--push-tag", "site=a,b=c"},
                    &o, &err),
              OPT_RUN)
        << err;
    EXPECT_EQ(o.push_url, "https://db.example:8428/api/v1/write");
    EXPECT_TRUE(o.push_prom);
    EXPECT_EQ(o.push_tokenfile, "/run/credentials/t");
    EXPECT_EQ(o.push_cafile, "/etc/ca.pem");
    ASSERT_EQ(o.push_tags.size(), 2u);
    EXPECT_EQ(o.push_tags[0], (std::pair<std::string, std::string>("house", "north wing")));
    EXPECT_EQ(o.push_tags[1], (std::pair<std::string, std::string>("site", "a,b=c")));
    ASSERT_EQ(parse({"--push", "http://db:8086/write?db=meters"}, &o, &err), OPT_RUN) << err;
    EXPECT_FALSE(o.push_prom);
}

TEST(TarnologOptions, RefusedWordsSayWhy)
{
    struct {
        std::vector<std::string> words;
        std::string why;
    } cases[] = {
        {{"-man"}, "unknown option '-man'"},
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--interval"}, "option '--interval' needs a value"},
        {{"--man=1"}, "option '--man' takes no value"},
        {{"--interval", "-1"}, "--interval needs seconds from 0 up"},
        {{"--declared", "0"}, "--declared needs volts from 1 to 1000"},
        {{"--declared", "230V"}, "--declared needs volts from 1 to 1000"},
        {{"--declared", "5000"}, "--declared needs volts from 1 to 1000"},
        {{"--declared"}, "option '--declared' needs a value"},
        {{"--start", "0"}, "--start needs amperes greater than 0, up to 10000, not '0'"},
        {{"--start", "20mA"}, "--start needs amperes greater than 0, up to 10000, not '20mA'"},
        {{"--start", "1e5"}, "--start needs amperes greater than 0, up to 10000, not '1e5'"},
        {{"--interval", "3s"}, "--interval needs seconds"},
        {{"--interval", "nan"}, "--interval needs seconds"},
        {{"--interval", "inf"}, "--interval needs seconds"},
        {{"--interval", ""}, "--interval needs seconds"},
        {{"--duration", "1e99"}, "--duration needs seconds"},
        {{"--csv", ""}, "--csv needs a file name"},
        {{"--mqtt", "host:"}, "--mqtt needs HOST or HOST:PORT"},
        {{"--mqtt", "host:0"}, "--mqtt needs HOST or HOST:PORT"},
        {{"--mqtt", "host:65536"}, "--mqtt needs HOST or HOST:PORT"},
        {{"--mqtt", "host:http"}, "--mqtt needs HOST or HOST:PORT"},
        {{"--mqtt", "::1"}, "--mqtt needs HOST or HOST:PORT"},
        {{"--mqtt", "[::1"}, "--mqtt needs HOST or HOST:PORT"},
        {{"--mqtt", ""}, "--mqtt needs HOST or HOST:PORT"},
        {{"--topic", "a/#"}, "--topic needs a topic without + or #"},
        {{"--topic", "a/+/b"}, "--topic needs a topic without + or #"},
        {{"--topic", "/a"}, "--topic needs a topic"},
        {{"--discovery-prefix", "ha/"}, "--discovery-prefix needs a topic"},
        // An unset variable in a unit file: nothing may go to "/state".
        {{"--topic", ""}, "--topic needs a topic prefix, not an empty text"},
        {{"--topic="}, "--topic needs a topic prefix, not an empty text"},
        {{"--discovery-prefix", ""}, "--discovery-prefix needs a prefix, not an empty text "
                                     "(--no-discovery publishes no discovery configs)"},
        {{"--discovery-prefix="}, "--discovery-prefix needs a prefix, not an empty text"},
        {{"--node-id", "my fridge"}, "--node-id needs 1 to 64 letters"},
        {{"--node-id", "a/b"}, "--node-id needs 1 to 64 letters"},
        {{"--node-id", std::string(65, 'a')}, "--node-id needs 1 to 64 letters"},
        // The card and file options word their refusals as tarnok does.
        {{"--file", ""}, "--file needs a path"},
        {{"--device", "hw:1 0"}, "--device needs an ALSA device name, not 'hw:1 0'"},
        {{"--mixer", ""}, "--mixer needs an ALSA mixer name, not ''"},
        {{"--device", std::string(128, 'a')}, "--device needs an ALSA device name"},
        {{"--discovery-prefix", "ha", "--no-discovery"}, "exclude each other"},
        {{"--mqtt-user", "u"}, "need --mqtt"},
        {{"--mqtt-cafile", "c"}, "need --mqtt"},
        {{"--mqtt", "h", "--mqtt-password-file", "p"}, "--mqtt-password-file needs --mqtt-user"},
        // The upload: a URL of http(s) with a host and no credential in it,
        // tags that are labels in every format.
        {{"--push", "ftp://db/write"}, "--push needs an http:// or https:// URL"},
        {{"--push", "db:8086/write"}, "--push needs an http:// or https:// URL"},
        {{"--push", "http:///write"}, "--push needs a URL with a host"},
        {{"--push", "http://u:secret@db/write"}, "takes no user or password in its URL"},
        {{"--push", "http://db/write?db=a b"}, "without spaces or control characters"},
        {{"--push", "http://db/write", "--push-format", "json"},
         "--push-format needs influx or prometheus, not 'json'"},
        {{"--push", "http://db/write", "--push-tag", "house"}, "--push-tag needs KEY=VALUE"},
        {{"--push", "http://db/write", "--push-tag", "node=x"}, "(not node or circuit)"},
        {{"--push", "http://db/write", "--push-tag", "circuit=x"}, "(not node or circuit)"},
        {{"--push", "http://db/write", "--push-tag", "__name__=x"}, "--push-tag needs KEY=VALUE"},
        {{"--push", "http://db/write", "--push-tag", "1st=x"}, "--push-tag needs KEY=VALUE"},
        {{"--push", "http://db/write", "--push-tag", "a-b=x"}, "--push-tag needs KEY=VALUE"},
        {{"--push", "http://db/write", "--push-tag", "site="}, "--push-tag site needs a value"},
        {{"--push", "http://db/write", "--push-tag", "site=a\\b"}, "without a backslash"},
        {{"--push", "http://db/write", "--push-tag", "site=a\nb"}, "--push-tag site needs a value"},
        {{"--push", "http://db/write", "--push-tag", "a=1", "--push-tag", "a=2"}, "given twice"},
        {{"--push-token-file", "t"}, "need --push"},
        {{"--push-format", "influx"}, "need --push"},
        {{"--push-tag", "a=b"}, "need --push"},
        {{"--push-token-file", ""}, "--push-token-file needs a file name"},
        // A refused megabyte is shown cut, with its length.
        {{"--topic", "/" + std::string(1 << 20, 'p')},
         "not '/" + std::string(59, 'p') + "...' (1048577 bytes)"},
        {{std::string(1 << 20, 'x')}, "unexpected argument '" + std::string(60, 'x') +
                                          "...' (1048576 bytes)"},
    };
    for (auto &c : cases) {
        logopts o;
        std::string err;
        std::string said = c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : "");
        EXPECT_EQ(parse(c.words, &o, &err), OPT_BAD) << said;
        EXPECT_NE(err.find(c.why), std::string::npos) << said.substr(0, 80) << " -> " << err;
        EXPECT_LT(err.size(), 300u);
    }
}

TEST(TarnologOptions, CallsDoNotLeakIntoEachOther)
{
    logopts o;
    std::string err;
    ASSERT_EQ(parse({"--bogus"}, &o, &err), OPT_BAD);
    ASSERT_EQ(parse({"--quiet", "--interval", "7"}, &o, &err), OPT_RUN) << err;
    EXPECT_TRUE(o.quiet);
    EXPECT_EQ(o.interval, 7);
    ASSERT_EQ(parse({}, &o, &err), OPT_RUN);
    EXPECT_FALSE(o.quiet);
    EXPECT_EQ(o.interval, 3);
}

TEST(TarnologOptions, HostNameBecomesANodeId)
{
    EXPECT_EQ(clean_nodeid("box-1_a"), "box-1_a");
    EXPECT_EQ(clean_nodeid("box.local"), "box_local");
    EXPECT_EQ(clean_nodeid(""), "tarnolog");
}

}  // namespace
