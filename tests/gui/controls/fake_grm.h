/*
 * The constructor binds and listens before it starts the serving thread, so port() is valid and a
 * client can connect as soon as the object exists. The thread takes one client at a time, cuts the
 * incoming bytes into commands, and records and looks up each one under the mutex. Tests change
 * the table and read the record through the same mutex while the thread runs. The destructor shuts
 * down the sockets the thread may be blocked on and then joins it.
 */
#pragma once
// A tiny laser diode driver of the GRM family for tests: a loopback TCP server on an ephemeral
// port that answers each CR LF terminated command from a table ("ERR: Unknown command" for
// anything else) and records what it was asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeGrm {
public:
    using Replies = std::map<std::string, std::string>;
    explicit FakeGrm(Replies replies) : replies_(std::move(replies)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free one; getsockname() below reads back which.
        addr.sin_port = 0;
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 4);
        socklen_t len = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread holds a pointer to this object, so it must stay where it was built.
    FakeGrm(const FakeGrm&) = delete;
    FakeGrm& operator=(const FakeGrm&) = delete;
    ~FakeGrm() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        {
            // serve() closes the client under the same lock, so the descriptor cannot be closed
            // and reused between this test and the shutdown.
            std::lock_guard<std::mutex> guard(mutex_);
            if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
        }
        thread_.join();
    }
    int port() const { return port_; }
    // Takes effect from the next command looked up, also on an open connection.
    void setReply(const std::string& command, const std::string& reply) {
        std::lock_guard<std::mutex> guard(mutex_);
        replies_[command] = reply;
    }
    std::vector<std::string> received() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_;
    }
    void clearReceived() {
        std::lock_guard<std::mutex> guard(mutex_);
        received_.clear();
    }

private:
    void serve() {
        while (!stop_) {
            const int client = ::accept(listen_, nullptr, nullptr);
            if (client < 0) return;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                client_ = client;
            }
            std::string buffer;
            char chunk[256];
            for (;;) {
                const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                if (n <= 0) break;
                buffer.append(chunk, size_t(n));
                size_t end;
                // One recv() may bring several commands or part of one: from "A\r\nB" this answers
                // A and keeps "B" until its line end arrives.
                while ((end = buffer.find("\r\n")) != std::string::npos) {
                    const std::string command = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    std::string reply;
                    {
                        // The command is recorded before its reply is sent, so a client that has
                        // the reply will find the command in received(). The lock ends before the
                        // send, which may block.
                        std::lock_guard<std::mutex> guard(mutex_);
                        received_.push_back(command);
                        auto it = replies_.find(command);
                        reply = it != replies_.end() ? it->second : "ERR: Unknown command";
                    }
                    reply += "\r\n";
                    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            std::lock_guard<std::mutex> guard(mutex_);
            ::close(client);
            client_ = -1;
        }
    }

    mutable std::mutex mutex_;  // guards replies_, received_ and client_
    Replies replies_;
    std::vector<std::string> received_;
    int client_ = -1;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
