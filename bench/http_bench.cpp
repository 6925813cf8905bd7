// Small HTTP requests, in three modes.
//
// bench_http_bench [seconds per run, default 3]
//   The front end in this process (a connection waits in the poller between
//   requests, a worker serves each) on keep-alive connections, measured with
//   wrk against a trivial route, beside a reference server that answers the
//   same bytes without parsing anything (the socket floor).
// bench_http_bench --llama-server <program> [seconds per run, default 3]
//   The real brisvanesrv's GET /v1/mivrels (one instance) against llama.cpp's
//   own server (bench/build_llama_server.sh builds it) on the kit's tiny
//   model: its /health (its lightest endpoint) and its /v1/models, at 1, 64
//   and 256 connections, in rounds that alternate the sides' order (10, or
//   BRISVANE_BENCH_ROUNDS), summarised by medians. Targets: >= 1.0x /health
//   at 1 and 64 connections, p99 at 256 connections within 2x its.
// bench_http_bench --slowloris [sockets, default 2000] [seconds, default 20]
//   The real brisvanesrv while `sockets` connections trickle request heads
//   that never end and reopen as the server closes them: a normal client's
//   success rate and latency. Target: every request served within 100 ms.
//
// Needs `wrk` on the PATH for the first two (Debian package "wrk"). Prints
// the machine's load average before and after, and warns above 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "common/rounds.h"
#include "net/http_request_handler.h"
#include "net/http_serv.h"
#include "net/router.h"
#include "net/streams.h"
#include "net/tcp_server.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/temp_dir.h"
#include "support/test_models.h"
#include "support/test_paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Figures from one wrk run. Percentiles stay as wrk's text with its unit; ok is true only when a
// Requests/sec line was found and no Non-2xx line was.
struct WrkResult {
    double requestsPerSecond = 0;
    std::string p50, p90, p99;
    bool ok = false;
};

// Runs the command through the shell and returns its standard output read to the end; empty if
// popen fails. The exit status from pclose is not looked at.
std::string runCommand(const std::string& command) {
    std::string output;
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    if (!pipe) return output;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) output.append(buffer.data(), n);
    return output;
}

// `command -v` prints a path only when the program exists, so any output means wrk is present.
bool haveWrk() {
    if (!runCommand("command -v wrk").empty()) return true;
    std::fprintf(stderr, "wrk not found: install the Debian package \"wrk\"\n");
    return false;
}

WrkResult runWrk(uint16_t port, const std::string& path, int connections, int seconds) {
    // At most 4 threads and never more than the connections. For example, 1 connection gives -t1
    // -c1 and 256 give -t4 -c256.
    const int threads = connections < 4 ? connections : 4;
    const std::string command = "wrk -t" + std::to_string(threads) + " -c" + std::to_string(connections) + " -d" +
                                std::to_string(seconds) + "s --latency http://127.0.0.1:" + std::to_string(port) +
                                path + " 2>&1";
    // Standard error is merged into the output, so wrk's error text appears in the dump below.
    const std::string out = runCommand(command);
    WrkResult result;
    std::smatch m;
    // The Requests/sec line appears only after a run that completed; that alone sets ok.
    if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        result.requestsPerSecond = std::stod(m[1]);
        result.ok = true;
    }
    // Matches the --latency distribution lines, which start on a new line after indentation. For
    // example, "    99%    1.35ms" gives "1.35ms".
    if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) result.p50 = m[1];
    if (std::regex_search(out, m, std::regex(R"(\n\s+90%\s+(\S+))"))) result.p90 = m[1];
    if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) result.p99 = m[1];
    // Answers other than 2xx make the figures meaningless.
    if (out.find("Non-2xx") != std::string::npos) result.ok = false;
    // The full output is printed so a failed or non-2xx run can be diagnosed.
    if (!result.ok) std::fprintf(stderr, "wrk output:\n%s\n", out.c_str());
    return result;
}

// A wrk latency ("176.00us", "1.35ms", "2.10s") in microseconds; 0 when unknown.
double microseconds(const std::string& text) {
    // strtod stops at the first character that is not part of the number, so end points at the
    // unit. For example, "1.35ms" gives 1.35 and "ms", which becomes 1350.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // Any other unit, or an empty string, falls through to 0.
    const std::string unit = end ? end : "";
    if (unit == "us") return value;
    if (unit == "ms") return value * 1e3;
    if (unit == "s") return value * 1e6;
    return 0;
}

// For example, 1350 gives "1.35ms" and 176 gives "176us".
std::string formatMicroseconds(double us) {
    char text[32];
    if (us >= 1000) {
        std::snprintf(text, sizeof text, "%.2fms", us / 1000);
    } else {
        std::snprintf(text, sizeof text, "%.0fus", us);
    }
    return text;
}

// The machine's 1-minute load average; warns above 2.
void printLoad(const char* when) {
    // The first field of /proc/loadavg is the 1-minute average; if the file cannot be read, load
    // stays 0.
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    std::printf("load average %s: %.2f%s\n", when, load, load > 2 ? "  (WARNING: above 2, figures are unreliable)" : "");
    std::fflush(stdout);
}

// Sent by both servers; sizeof minus 1 leaves out the terminating NUL, giving Content-Length 11.
const char kPingBody[] = "{\"ok\":true}";

// The reference: one thread per connection that answers every request head
// with fixed bytes.
void serveReference(Peer* peer) {
    // Built once and shared by every connection thread.
    static const std::string reply = std::string("HTTP/1.1 200 OK\r\nContent-Length: ") +
                                     std::to_string(sizeof kPingBody - 1) +
                                     "\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n" + kPingBody;
    InputStream* in = peer->getInputStream();
    OutputStream* out = peer->getOutputStream();
    try {
        for (;;) {
            std::string line;
            bool blank = false;
            // Reads lines until the blank one that ends a head; bodies are never read, which is
            // enough for wrk's GETs.
            while (!blank) {
                line.clear();
                // A negative result means the client went away, and the thread ends.
                if (in->readLine(line) < 0) return;
                blank = line.empty();
            }
            // Exactly one fixed reply per head, keeping the connection open.
            out->write(reply.data(), static_cast<int>(reply.size()));
        }
    } catch (const std::exception&) {
    }
}

int frontEndMode(int seconds) {
    if (!haveWrk()) return 1;
    setLogLevel(1);
    // The routes and options are captured by reference in the session factory below, so they must
    // outlive the server; it is stopped before they go out of scope.
    RouteHandlers routes;
    NetOptions netOptions;
    netOptions.servPort = 0;
    // The one route answers only /mgmt-api/ping; returning false leaves every other path unhandled
    // here.
    routes.routeMgmtApi = [](HttpRequestHandler& handler, const Request& request, Response& response) {
        if (request.path != "/mgmt-api/ping") return false;
        response.headers["Content-Type"] = "application/json";
        response.setBody(std::string(kPingBody));
        handler.sendResponse(response);
        return true;
    };

    // 1024 allowed connections lets wrk's 256 connections all be served.
    TcpServerOptions options;
    options.maxConnections = 1024;
    // Port 0 makes the system pick a free port, which listeningPort() reports.
    auto server = TcpServer::create("127.0.0.1", 0, options);
    server->setSessionFactory([&routes, &netOptions](Peer* peer) {
        return makeHttpSession(routes, netOptions, peer, ConnOrigin::Socket);
    });
    server->start();
    auto reference = TcpServer::create("127.0.0.1", 0, options);
    // A peer handler keeps a worker for the whole connection, with no poller hand-over between
    // requests.
    reference->setPeerHandler(serveReference);
    reference->start();

    printLoad("before");
    std::printf("HTTP front end, keep-alive, GET /mgmt-api/ping, %d s per run, %u CPUs\n", seconds,
                std::thread::hardware_concurrency());
    std::printf("%-6s %12s %10s %10s %10s | %12s %8s\n", "conns", "req/s", "p50", "p90", "p99", "ref req/s", "ratio");
    // For each connection count, ours runs first, then the reference, one after the other, so the
    // two never compete for CPU.
    for (int connections : {1, 8, 64, 256}) {
        const WrkResult ours = runWrk(server->listeningPort(), "/mgmt-api/ping", connections, seconds);
        const WrkResult floor = runWrk(reference->listeningPort(), "/mgmt-api/ping", connections, seconds);
        // 0 when the reference run failed. For example, 50000 / 80000 gives 0.62.
        const double ratio = floor.requestsPerSecond > 0 ? ours.requestsPerSecond / floor.requestsPerSecond : 0;
        std::printf("%-6d %12.0f %10s %10s %10s | %12.0f %8.2f\n", connections, ours.requestsPerSecond,
                    ours.p50.c_str(), ours.p90.c_str(), ours.p99.c_str(), floor.requestsPerSecond, ratio);
        std::fflush(stdout);
    }
    printLoad("after");
    server->stop();
    reference->stop();
    return 0;
}

// A temporary home with the kit's tiny chat model and one instance "bench",
// /v1 open to local clients, and brisvanesrv started on it.
struct BenchHome {
    TempDir home;
    uint16_t port = 0;
    ServerProcess server;

    std::string modelPath() const { return home.file("models/tiny/tiny-chat.gguf"); }

    // Writes the model, instance and server configuration into the temporary home, then starts
    // brisvanesrv on it.
    bool start() {
        namespace fs = std::filesystem;
        fs::create_directories(home.file("models/tiny"));
        fs::create_directories(home.file("mivrel/bench"));
        fs::create_directories(home.file("work"));
        fs::copy_file(testModelPath(testmodels::kTinyChatFile), modelPath());
        // The port is chosen before the configuration is written, because testServerConf puts it
        // there.
        port = freeLoopbackPort();
        writeServerConf(home.path(), testServerConf(port, "LOCAL_V1_ACCESS=true\n"));
        writeTextFile(home.file("work/.runtime.properties"), "APP_ID=http-bench\nBRISVANE_EXPORT=true\n");
        writeTextFile(home.file("models/tiny/properties.json"), json({{"assembler", "qwen3"}}).dump());
        writeTextFile(home.file("models/models.json"),
                      json({{"models", json::array({{{"modelId", "tiny"},
                                                     {"name", "Tiny"},
                                                     {"filename", "tiny-chat.gguf"},
                                                     {"downloadedAt", "2026-01-01T00:00:00.000Z"}}})}})
                          .dump(2));
        writeTextFile(home.file("mivrel/bench/properties.json"),
                      json({{"mivrelId", "bench"}, {"name", "Bench"}, {"description", "HTTP benchmark"},
                            {"type", "local"}, {"modelId", "tiny"}, {"n_ctx", 256}})
                          .dump(2));
        writeTextFile(home.file("mivrel/mivrel.json"),
                      json({{"mivrelList", json::array({{{"mivrelId", "bench"}}})}}).dump(2));
        // Ready only when the process started, listens, and answers the very route being measured
        // with 200.
        if (server.start({}, home.path()) && server.waitListening(port) &&
            httpRequest(port, "GET", "/v1/mivrels").status == 200)
            return true;
        std::fprintf(stderr, "brisvanesrv did not start: %s\n", server.stderrText().c_str());
        return false;
    }
};

// The thread count of process `pid`, 0 when unknown.
int threadCount(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 is a starts-with test; atoi skips the whitespace after the
        // 8-character "Threads:".
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    }
    return 0;
}

int llamaServerMode(const std::string& program, int seconds) {
    if (!haveWrk()) return 1;
    BenchHome home;
    if (!home.start()) return 1;
    const uint16_t llamaPort = freeLoopbackPort();
    ServerProcess llama;
    // One slot, one thread and no GPU layers; a context of 256 matches the instance's n_ctx.
    const std::vector<std::string> args = {"-m", home.modelPath(), "--host", "127.0.0.1", "--port",
                                           std::to_string(llamaPort), "-c", "256", "-np", "1", "-t", "1",
                                           "-ngl", "0", "--no-webui"};
    bool healthy = llama.start(args, home.home.path(), {}, program);
    // Up to 600 tries 100 ms apart (about 60 s), stopping early if the process exits; the last try
    // counts as a failure.
    for (int i = 0; healthy && i < 600; ++i) {
        if (httpRequest(llamaPort, "GET", "/health").status == 200) break;
        if (!llama.running() || i == 599) healthy = false;
        ::poll(nullptr, 0, 100);
    }
    if (!healthy) {
        std::fprintf(stderr, "llama-server did not start:\n%s%s\n", llama.stdoutText().c_str(),
                     llama.stderrText().c_str());
        return 1;
    }

    printLoad("before");
    const int rounds = bench::roundCount(bench::kMinRounds);
    std::printf("small requests, keep-alive, %d s per run, %u CPUs, %d rounds (sides alternate order): brisvanesrv "
                "GET /v1/mivrels (one instance) against llama-server GET /health and GET /v1/models; medians "
                "(min..max)\n",
                seconds, std::thread::hardware_concurrency(), rounds);
    std::printf("%-6s %36s %9s | %36s %9s %6s | %36s %9s %6s\n", "conns", "mivrels req/s", "p99", "health req/s",
                "p99", "ratio", "models req/s", "p99", "ratio");
    bool ok = true;
    for (int connections : {1, 64, 256}) {
        std::vector<double> ours, oursP99, health, healthP99, models, modelsP99;
        // A failed run adds nothing, so the medians cover only good runs; its false result goes to
        // alternateRounds.
        auto record = [&](const WrkResult& r, std::vector<double>& rate, std::vector<double>& p99) {
            if (!r.ok) return false;
            rate.push_back(r.requestsPerSecond);
            p99.push_back(microseconds(r.p99));
            return true;
        };
        ok = bench::alternateRounds(
                 rounds,
                 [&](int) { return record(runWrk(home.port, "/v1/mivrels", connections, seconds), ours, oursP99); },
                 [&](int) {
                     // && skips /v1/models when /health already failed.
                     return record(runWrk(llamaPort, "/health", connections, seconds), health, healthP99) &&
                            record(runWrk(llamaPort, "/v1/models", connections, seconds), models, modelsP99);
                 }) &&
             ok;
        // Rates as the median with its range; p99 as the median converted back to wrk's style of
        // text.
        auto rate = [](const std::vector<double>& v) { return bench::describe(bench::spreadOf(v), "%.0f"); };
        auto p99 = [](const std::vector<double>& v) { return formatMicroseconds(bench::spreadOf(v).median); };
        std::printf("%-6d %36s %9s | %36s %9s %6.2f | %36s %9s %6.2f\n", connections, rate(ours).c_str(),
                    p99(oursP99).c_str(), rate(health).c_str(), p99(healthP99).c_str(),
                    bench::medianRatio(ours, health), rate(models).c_str(), p99(modelsP99).c_str(),
                    bench::medianRatio(ours, models));
        std::fflush(stdout);
    }
    // Read while brisvanesrv still runs, before it is stopped below.
    std::printf("brisvanesrv threads at the end: %d\n", threadCount(home.server.pid()));
    std::printf("targets: ratio to /health >= 1.00 at 1 and 64 connections; p99 at 256 within 2x /health's\n");
    printLoad("after");
    llama.stop();
    home.server.stop();
    // Non-zero when any run failed; the targets themselves are only printed.
    return ok ? 0 : 1;
}

// A blocking loopback connection to `port`, or -1.
int connectLoopback(uint16_t port) {
    // A blocking connect; the trickling thread then sends with MSG_DONTWAIT so that a full buffer
    // never holds it up.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int slowlorisMode(int sockets, int seconds) {
    // The soft descriptor limit is raised to the hard one, and the result is then checked against
    // what the sockets need.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // Each socket needs a descriptor plus 100 to spare; for example, 2000 sockets need at least
    // 2100.
    if (files.rlim_cur < static_cast<rlim_t>(sockets) + 100) {
        std::fprintf(stderr, "too few descriptors for %d sockets: %lu\n", sockets,
                     static_cast<unsigned long>(files.rlim_cur));
        return 1;
    }
    BenchHome home;
    if (!home.start()) return 1;
    const uint16_t port = home.port;
    printLoad("before");

    // Shared between this thread and the trickling thread.
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::atomic<long> closedByServer{0};
    std::thread attacker([&] {
        // A head with no blank line, so it never ends; the X-Slow value only grows.
        const std::string head = "GET /v1/mivrels HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        // One slot per socket; -1 marks a slot to reopen, and sent counts the bytes that slot has
        // delivered.
        std::vector<int> fds(static_cast<size_t>(sockets), -1);
        std::vector<size_t> sent(static_cast<size_t>(sockets), 0);
        while (!stop) {
            // Each pass sends one byte per socket and then sleeps 500 ms, so each socket sends
            // about 2 bytes a second.
            for (size_t i = 0; i < fds.size() && !stop; ++i) {
                if (fds[i] < 0) {
                    fds[i] = connectLoopback(port);
                    sent[i] = 0;
                    if (fds[i] < 0) continue;
                    ++opened;
                }
                // After the head's bytes, 'a' keeps lengthening the header value.
                const char byte = sent[i] < head.size() ? head[sent[i]] : 'a';
                // MSG_NOSIGNAL avoids SIGPIPE on a socket the server closed. Any send that does
                // not take the byte closes the slot, counts it in closedByServer, and reopens it
                // on the next pass from the head's start.
                if (::send(fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
                    ++sent[i];
                } else {
                    ::close(fds[i]);
                    fds[i] = -1;
                    ++closedByServer;
                }
            }
            // The pause is checked against stop only once per pass, so stopping can take up to
            // half a second.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        for (int fd : fds) {
            if (fd >= 0) ::close(fd);
        }
    });
    // Let the sockets open before the normal client starts.
    for (int i = 0; i < 100 && opened.load() < sockets; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // A sample is recorded for every try, failed ones included, so the latency figures and the
    // count within 100 ms cover every try.
    int tries = 0;
    int served = 0;
    std::vector<double> latencyMs;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        const auto start = Clock::now();
        // One request at a time with a 30 s time-out, then a 20 ms pause.
        const HttpReply reply = httpRequest(port, "GET", "/v1/mivrels", {}, "", 30000);
        latencyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ++tries;
        if (reply.status == 200) ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read while the sockets still trickle, showing the server's threads under that load.
    const int threads = threadCount(home.server.pid());
    stop = true;
    attacker.join();
    std::sort(latencyMs.begin(), latencyMs.end());
    // Nearest rank rounded down. For example, 200 samples with q = 0.99 give index floor(0.99 ×
    // 199) = 197.
    auto at = [&](double q) { return latencyMs.empty() ? 0.0 : latencyMs[static_cast<size_t>(q * (latencyMs.size() - 1))]; };
    // Counts every sample within 100 ms, including those from failed requests.
    const long within = std::count_if(latencyMs.begin(), latencyMs.end(), [](double ms) { return ms <= 100; });
    std::printf("slowloris: %d trickling sockets (%ld opened, %ld closed by the server), %d s\n", sockets,
                opened.load(), closedByServer.load(), seconds);
    std::printf("normal client GET /v1/mivrels: %d of %d served (%.1f%%), %ld within 100 ms; latency median %.2f ms, "
                "p99 %.2f ms, max %.2f ms; server threads %d\n",
                served, tries, tries ? 100.0 * served / tries : 0.0, within, at(0.5), at(0.99),
                latencyMs.empty() ? 0.0 : latencyMs.back(), threads);
    std::printf("target: every request served within 100 ms\n");
    printLoad("after");
    // Returns 0 whatever the outcome; the target is only printed.
    home.server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program path is required, so a bare --llama-server falls through to the usage text
    // below.
    if (argc >= 3 && std::strcmp(argv[1], "--llama-server") == 0) {
        // Made absolute before the existence check, and passed on in that form.
        const std::filesystem::path program = std::filesystem::absolute(argv[2]);
        if (!std::filesystem::exists(program)) {
            std::fprintf(stderr, "no llama-server at %s (bench/build_llama_server.sh builds it)\n", program.c_str());
            return 1;
        }
        return llamaServerMode(program.string(), argc > 3 ? std::atoi(argv[3]) : 3);
    }
    if (argc >= 2 && std::strcmp(argv[1], "--slowloris") == 0) {
        return slowlorisMode(argc > 2 ? std::atoi(argv[2]) : 2000, argc > 3 ? std::atoi(argv[3]) : 20);
    }
    // Any other argument starting with a dash gets the usage text.
    if (argc >= 2 && argv[1][0] == '-') {
        std::fprintf(stderr,
                     "usage: %s [seconds]                                 the front end against the socket floor\n"
                     "       %s --llama-server <program> [seconds]        brisvanesrv against llama.cpp's server\n"
                     "       %s --slowloris [sockets] [seconds]           a normal client under a slowloris attack\n",
                     argv[0], argv[0], argv[0]);
        return 1;
    }
    // Otherwise the first argument is seconds per run; atoi gives 0 for text that is not a number.
    return frontEndMode(argc > 1 ? std::atoi(argv[1]) : 3);
}
