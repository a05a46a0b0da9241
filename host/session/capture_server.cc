/*
 * Runs an HTTP server on the loopback address that saves each POST body as a numbered file and
 * chooses its answer from the request target and the outline of the XML. The constructor prepares
 * the folder, registers one catch-all handler, binds a port and starts the listening thread; from
 * then on handle() does the work of each request, until the destructor stops the server and joins
 * the thread. The handler and the thread hold a plain pointer to State, which therefore has to
 * outlive both.
 */
#include "session/capture_server.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/failure.h"
#include "common/private_files.h"
#include "common/xml_walk.h"
#include "data/source.h"
#include "session/url.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// The element names a body holds at depths 1 and 2 (expat; no DTD is loaded).
struct Outline {
    bool well_formed = false;
    std::string first_child;  // of the document element
    std::string first_grandchild;
    std::size_t children = 0;  // elements under the document element
};

Outline outline_of(const std::string& body) {
    struct Walk {
        Outline out;
        int depth = 0;

        void open(const char* name) {
            ++depth;
            // The document element is depth 1, so its children open at depth 2. For
            // <A><B><C/></B><B/></A> this gives children 2, first_child B and first_grandchild C;
            // the test for children == 1 keeps an element under the second B from being taken.
            if (depth == 2) {
                if (out.children++ == 0) out.first_child = name;
            } else if (depth == 3 && out.children == 1 && out.first_grandchild.empty()) {
                out.first_grandchild = name;
            }
        }
        void close() { --depth; }
    } walk;
    walk.out.well_formed = walk_xml(body, walk, "UTF-8");
    return walk.out;
}

// The body with the text of its PASSWORD elements replaced.
std::string redacted(std::string body) {
    const std::string open = "<PASSWORD>", close = "</PASSWORD>";
    // The search resumes one character past the tag just handled, so the loop advances even though
    // replace() changes the body's length.
    for (std::size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
        const std::size_t start = at + open.size();
        const std::size_t end = body.find(close, start);
        if (end == std::string::npos) break;
        body.replace(start, end - start, "********");
    }
    return body;
}

std::string reply(std::string_view count) {
    return "<RESPONSE><COUNT>" + std::string(count) + "</COUNT></RESPONSE>";
}

}  // namespace

struct CaptureServer::State {
    fs::path folder;
    httplib::Server server;
    int port = 0;
    std::thread thread;
    // Guards documents and, with it, the file numbers taken from its size.
    mutable std::mutex mutex;
    std::vector<Document> documents;

    void handle(const httplib::Request& req, httplib::Response& res) {
        const Outline o = outline_of(req.body);
        std::string name, answer;
        std::size_t records = 0;
        // Looked for anywhere in the target, because base_url() keeps the configured path, which
        // may put something in front of /api/xml/.
        if (req.target.find("/api/xml/login/") != std::string::npos) {
            name = "login";
            answer = reply("1");
        } else if (req.target.find("/api/xml/upload/") != std::string::npos) {
            records = o.children;
            name = o.first_child.empty() ? "upload" : "upload-" + lower_ascii(o.first_child);
            answer = reply(std::to_string(records));
        } else if (req.target.find("/api/xml/download/") != std::string::npos) {
            name = o.first_child.empty() ? "download" : "download-" + lower_ascii(o.first_child);
            answer = o.first_child == "GETPAYMENTS" ? "<PAYMENTS/>" : "<ORDERS/>";
        } else {
            name = "request";
            answer = reply("0");
        }
        // Held from choosing the number to push_back(): two requests reading the same size would
        // otherwise write to the same file. Parsing and choosing the answer need no shared state
        // and stay outside.
        std::lock_guard<std::mutex> lock(mutex);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02zu-", documents.size() + 1);
        const std::string file = prefix + name + ".xml";
        std::ofstream(folder / file, std::ios::binary)
            << (name == "login" ? redacted(req.body) : req.body);
        std::ofstream(folder / "requests.txt", std::ios::app)
            << file << '\t' << req.method << ' ' << req.target << '\t' << records << " records\n";
        documents.push_back(Document{file, req.target, records, o.well_formed});
        res.set_content(answer, "text/xml; charset=utf-8");
    }
};

CaptureServer::CaptureServer(fs::path folder) : state_(std::make_unique<State>()) {
    // The documents hold the shop's customers and prices: for its user only.
    make_private_folder(folder);
    state_->folder = std::move(folder);
    State* s = state_.get();
    // One request per connection: no connection lingers in a keep-alive wait
    // when the run is over, so the server stops at once.
    s->server.set_keep_alive_max_count(1);
    s->server.Post(
        ".*", [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); });
    // Binding here, not on the thread, makes the port known before base_url() can be called and
    // lets a failure be thrown while no thread is running yet.
    s->port = s->server.bind_to_any_port("127.0.0.1");
    if (s->port <= 0) throw run_error("cannot start the capture server on 127.0.0.1");
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // stop() only reaches a server that has begun listening, so wait for that.
    for (int i = 0; i < 5000 && !s->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CaptureServer::~CaptureServer() {
    // stop() makes listen_after_bind() return; a join() before it would wait forever. Both must
    // come before state_ is destroyed, as the thread still uses it.
    state_->server.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

std::string CaptureServer::base_url(std::string_view configured) const {
    std::string path;
    if (const auto url = parse_url(std::string(configured))) {
        path = url->path + (url->query ? "?" + *url->query : "");
    } else {
        // Text that does not parse as a URL is taken as a bare path: "shop" becomes "/shop".
        path = "/" + std::string(configured);
    }
    return "http://127.0.0.1:" + std::to_string(state_->port) + path;
}

const fs::path& CaptureServer::folder() const { return state_->folder; }

// Returns a copy made under the lock, so the caller can read it while requests go on adding to the
// list.
std::vector<CaptureServer::Document> CaptureServer::documents() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->documents;
}

}  // namespace host
