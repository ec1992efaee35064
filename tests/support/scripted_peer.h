#pragma once
// A peer for protocol tests: answers each received command line with whatever the test's
// responder returns, over loopback TCP or a pseudo-terminal. Records every byte received.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
public:
    enum class Kind { Tcp, Pty };
    // What to do for one line. `close_after` drops the connection after writing `bytes`;
    // `pieces` are written one after the other with `gap_ms` between them.
    struct Answer {
        Answer() = default;
        Answer(std::string b, bool close = false) : bytes(std::move(b)), close_after(close) {}
        Answer(std::vector<std::string> p, int gap) : pieces(std::move(p)), gap_ms(gap) {}
        std::string bytes;
        bool close_after = false;
        std::vector<std::string> pieces;
        int gap_ms = 0;
    };
    using Responder = std::function<Answer(const std::string& line)>;

    explicit ScriptedPeer(Kind kind, Responder responder = {});
    ~ScriptedPeer();

    void set_responder(Responder r);
    // A fixed answer to one exact line, consulted before the responder. Safe to call while the
    // peer's thread answers.
    void answer(const std::string& line, Answer a);
    // "127.0.0.1:port" or the pty's path.
    std::string address() const { return address_; }
    std::string received() const;
    std::vector<std::string> lines() const;
    // Writes bytes to the client unasked (stale input).
    void push(const std::string& bytes);
    void stop();

private:
    void serve();
    void handle_line(const std::string& line);
    void write_all(const std::string& bytes);
    void drop_client();

    Kind kind_;
    std::string address_;
    int listen_fd_ = -1;
    std::atomic<int> client_fd_{-1};
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;  // guards responder_, answers_, received_, lines_
    Responder responder_;
    std::map<std::string, Answer> answers_;
    std::string received_;
    std::vector<std::string> lines_;
    std::thread thread_;
};
