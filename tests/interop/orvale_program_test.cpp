// The orvale program as users run it: serve, sub and pub (client services against a hub in
// another process), demo, exit statuses and error lines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common.h"

namespace orvale::test {
namespace {

// What a failed command leaves on stderr: exactly one line, naming `mentions`.
void expectOneLine(const ChildProcess& child, const std::string& mentions) {
    const std::string errors = child.errors();
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
    EXPECT_NE(errors.find(mentions), std::string::npos) << errors;
}

// The state letter and parent of each process, from /proc: (R, 42) and the like.
std::map<pid_t, std::pair<char, pid_t>> processes() {
    std::map<pid_t, std::pair<char, pid_t>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        std::string line;
        if (!std::isdigit(name[0]) || !std::getline(std::ifstream(entry.path() / "stat"), line))
            continue;
        // The name between the parentheses may hold spaces; the fields after it do not.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (fields >> state >> parent)
            found[std::stoi(name)] = {state, parent};
    }
    return found;
}

// A bench stopped by SIGTERM mid-run ends the engine and hubs it started, then exits 128 + 15.
TEST(OrvaleProgramTest, AStoppedBenchEndsItsChildren) {
    auto bench = orvale({"bench", "--cluster", "--no-faye", "--messages", "100000000"});
    std::vector<pid_t> started;
    ASSERT_TRUE(waitUntil(
        [&] {
            started.clear();
            for (const auto& [pid, process] : processes())
                if (process.second == bench->pid())
                    started.push_back(pid);
            return started.size() >= 3;  // nats-server and two hubs
        },
        20s));
    bench->kill(SIGTERM);
    EXPECT_EQ(run(*bench), 143) << bench->errors();
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto now = processes();
            return std::all_of(started.begin(), started.end(), [&](pid_t pid) {
                return !now.count(pid) || now.at(pid).first == 'Z';
            });
        },
        5s));

    // A sub still connecting, to a server that takes the connection and never answers, ends on
    // SIGINT at once, not when its connect gives up.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(silent, 1), 0);
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
    auto sub = orvale(
        {"sub", "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/bayeux", "/a"});
    pollfd waiting{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&waiting, 1, 5000), 1);  // the sub is connecting
    sub->kill(SIGINT);
    EXPECT_EQ(run(*sub, 2s), 130);
    ::close(silent);
}

// Sub prints what pub publishes (exact and wildcard), outlives a hub restart on the same port and
// ends after --count lines or when the returning hub refuses it; serve ends on SIGINT and SIGTERM.
TEST(OrvaleProgramTest, SubPrintsWhatPubPublishesAndOutlivesARestart) {
    ServeProcess serve;
    auto sub = orvale({"sub", serve.url, "/chat/room", "/chat/x/*", "--count", "6"});
    int n = 0;
    auto publishUntil = [&](const std::function<bool()>& done) {
        return waitUntil(
            [&] {
                auto pub = orvale({"pub", serve.url, n % 2 ? "/chat/x/y" : "/chat/room",
                                   "{\"n\":" + std::to_string(n++) + "}"});
                EXPECT_EQ(run(*pub), 0) << pub->errors();
                EXPECT_EQ(pub->errors(), "");
                return waitUntil(done, 100ms);
            },
            20s);
    };
    ASSERT_TRUE(publishUntil([&] { return sub->lines().size() >= 4; })) << sub->errors();
    // The first messages may be published before the subscriptions are in place, so a prefix of
    // the run may be missed, never a middle.
    const auto lines = sub->lines();
    ASSERT_TRUE(parseLine(lines[0]).contains("data")) << lines[0];
    const auto start = parseLine(lines[0]).at("data").at("n").to_number<int>();
    for (int i = 0; i < 4; ++i) {
        const auto line = parseLine(lines[static_cast<std::size_t>(i)]);
        EXPECT_EQ(text(line, "channel"), (start + i) % 2 ? "/chat/x/y" : "/chat/room");
        EXPECT_EQ(boost::json::serialize(line.at("data")),
                  "{\"n\":" + std::to_string(start + i) + "}");
    }
    serve.process->kill(SIGINT);
    EXPECT_EQ(run(*serve.process), 0);
    const std::string port = serve.port();
    serve = ServeProcess({"--port", port});
    auto refused = orvale({"sub", serve.url, "/chat/room"});
    ASSERT_TRUE(publishUntil([&] { return sub->lines().size() >= 6 && !refused->lines().empty(); }))
        << sub->errors() << refused->errors();
    EXPECT_EQ(run(*sub), 0) << sub->errors();
    EXPECT_EQ(sub->lines().size(), 6u);
    EXPECT_EQ(sub->errors(), "");
    serve.process->kill(SIGTERM);
    EXPECT_EQ(run(*serve.process), 0);
    ServeProcess keyed({"--port", port, "--api-key", "k"});
    EXPECT_EQ(run(*refused), 1);
    expectOneLine(*refused, "was lost");
}

TEST(OrvaleProgramTest, FailuresExitNonZeroWithOneLine) {
    // The key from a file, out of sight of ps: its first line, without the line's end.
    const auto keyFile =
        std::filesystem::temp_directory_path() / ("orvale-key-" + std::to_string(getpid()));
    std::ofstream(keyFile) << "k3y\r\nignored\n";
    ServeProcess keyed({"--api-key-file", keyFile.string(), "--log-format", "json"});
    ServeProcess plain;
    const std::string closed = "ws://127.0.0.1:1/bayeux";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string mentions;
    } cases[] = {
        {{"pub", keyed.url, "/a", "1"}, 1, "403::Unauthorized"},
        {{"pub", keyed.url, "/a", "1", "--api-key", "nope"}, 1, "403::Unauthorized"},
        {{"pub", keyed.url, "/a", "1", "--api-key", "k3y"}, 0, ""},
        {{"pub", keyed.url, "/a", "1", "--api-key-file", keyFile.string()}, 0, ""},
        {{"pub", closed, "/a", "1"}, 1, "Connection refused"},
        {{"pub", closed, "/a", "{not json"}, 2, "not valid JSON"},
        {{"pub", "not-a-url", "/a", "1"}, 1, "not-a-url"},
        {{"sub", closed}, 2, "CHANNEL"},
        {{"sub", closed, "/a", "--count", "zero"}, 2, "--count"},
        {{"serve", "--port", "70000"}, 2, "--port"},
        {{"serve", "--port", plain.port()}, 1, "Cannot listen"},
        {{"serve", "--bogus"}, 2, "unknown option --bogus"},
        {{"serve", "--log-format", "xml"}, 2, "--log-format"},
        {{"serve", "--cluster", "nats://user:secret@127.0.0.1:1"},
         1,
         "Cannot reach the cluster at nats://***@127.0.0.1:1"},
        {{"serve", "--api-key", ""}, 2, "the API key is empty"},
        {{"serve", "--allow-origin", "https://a", "--allow-origin", "https://b"},
         2,
         "--allow-origin is given twice"},
        {{"serve", "--operator-routes", "--path", "/status"}, 1, "taken by an operator route"},
        {{"nosuch"}, 2, "unknown command"},
    };
    for (const auto& c : cases) {
        auto child = orvale(c.args);
        EXPECT_EQ(run(*child), c.status) << c.args[0] << " " << c.args.back();
        if (c.status == 0)
            continue;
        expectOneLine(*child, c.mentions);
        EXPECT_TRUE(child->lines().empty());
    }
    std::filesystem::remove(keyFile);
    // The keyed hub logged its two refusals as one JSON object a line.
    EXPECT_TRUE(waitUntil([&] {
        const std::string errors = keyed.process->errors();
        return std::count(errors.begin(), errors.end(), '\n') >= 2;
    }));
    std::istringstream logged(keyed.process->errors());
    int n = 0;
    for (std::string line; std::getline(logged, line); ++n) {
        const auto record = parseLine(line);
        EXPECT_EQ(text(record, "severity"), "warning") << line;
        EXPECT_EQ(text(record, "logger"), "connector::bayeux::endpoint") << line;
        EXPECT_EQ(text(record, "message"), "Refused a handshake without the right API key");
        EXPECT_EQ(text(record, "time").size(), 24u) << line;
    }
    EXPECT_EQ(n, 2);
}

// Every command explains itself; the demo exchanges messages both ways, and -v sends the
// library's log lines to stderr.
TEST(OrvaleProgramTest, EveryCommandExplainsItselfAndTheDemoExchangesMessagesBothWays) {
    for (const std::string command : {"serve", "sub", "pub", "demo", "bench"}) {
        auto help = orvale({command, "--help"});
        EXPECT_EQ(run(*help), 0) << command;
        EXPECT_EQ(help->firstLine(0ms).value_or("").rfind("usage: orvale " + command, 0), 0u);
        EXPECT_EQ(help->errors(), "");
    }
    auto top = orvale({"--help"});
    EXPECT_EQ(run(*top), 0);
    EXPECT_FALSE(top->lines().empty());
    for (const bool verbose : {false, true}) {
        auto demo = verbose ? orvale({"-v", "demo"}) : orvale({"demo"});
        ASSERT_EQ(run(*demo, 30s), 0) << demo->errors();
        const auto lines = demo->lines();
        auto count = [&](const std::string& prefix) {
            return std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };
        EXPECT_EQ(count("desk: received on /demo/questions"), 3);
        EXPECT_EQ(count("visitor: received on /demo/answers"), 3);
        EXPECT_GE(count("visitor: state CONNECTED -> DISCONNECTING"), 1);
        EXPECT_GE(count("visitor: state DISCONNECTING -> DISCONNECTED"), 1);
        const bool traced =
            demo->errors().find("orvale [trace] connector::message_service") != std::string::npos;
        EXPECT_EQ(traced, verbose);
        EXPECT_EQ(demo->errors().empty(), !verbose);
    }
}

}  // namespace
}  // namespace orvale::test
