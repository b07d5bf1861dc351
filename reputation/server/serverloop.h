#pragma once

// The server's event loop: one thread, one epoll set, every socket
// non-blocking. It accepts connections up to the limit, receives requests,
// hands each whole one to the responder, sends the answers as the clients
// take them, and closes connections whose deadline passed. Each connection
// waits in the list of its phase's deadline, so the next deadline is always
// at the front of one of three lists.

#include "reputation/server/connection.h"
#include "reputation/server/responder.h"
#include "reputation/server/serverlimits.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct epoll_event;

namespace reputation {

class ServerLoop
{
public:
    ServerLoop(std::string root, std::FILE* log, const ServerLimits& limits);
    ~ServerLoop();

    ServerLoop(const ServerLoop&) = delete;
    ServerLoop& operator=(const ServerLoop&) = delete;

    /// Listens on `host` and `port`, giving the port bound (for port 0).
    bool bind(const std::string& host, int port, int* boundPort);
    bool run();
    void stop();

private:
    enum class Sent
    {
        All,
        Blocked,
        Later, ///< a large file has more to go, after the others' turn
        Failed,
    };

    DeadlineList& listOf(Phase phase);
    std::chrono::milliseconds timeOf(Phase phase) const;
    // Moves `c` to `phase`; its deadline starts anew unless it stays where it
    // is (and `restart` is not asked).
    void setPhase(Connection& c, Phase phase, bool restart = false);
    // Milliseconds until the next deadline, -1 for none.
    int waitTime() const;

    void dispatch(const epoll_event& event);
    void queue(Connection& c);
    void serveReady();
    void acceptConnections();
    enum class Accepted
    {
        One,
        Retry, ///< none this time, but others may wait
        Stop,  ///< none waits, or the listener rests
    };
    Accepted acceptOne();
    void pauseListener(bool retryLater);
    void resumeListener();
    void close(Connection& c);
    void closeAll();
    void expire();

    // Does what `c` can do now: sends its answers, answers the requests it
    // holds, and receives more when it has no complete request left.
    void serve(Connection& c);
    enum class Step
    {
        Next,   ///< go on to the next step of this turn
        Again,  ///< start the turn over
        Done,   ///< nothing more to receive for now
        Return, ///< the connection waits for the loop (or is gone)
    };
    Step answerHeld(Connection& c, int* turn, bool* answered);
    Step sendAnswers(Connection& c);
    Step receive(Connection& c, bool* answered);
    void waitForMore(Connection& c, bool answered);
    std::size_t consume(Connection& c, const char* data, std::size_t size, bool* answered);
    void tooLarge(Connection& c, std::string_view start);
    void cutOff(Connection& c);
    Sent send(Connection& c);
    void finish(Connection& c);
    void drop(Connection& c);

    ServerLimits m_limits;
    Responder m_responder;

    int m_listener = -1;
    int m_epoll;
    int m_wake;
    std::atomic<bool> m_stopping{false};
    bool m_listening = false;
    bool m_acceptRetry = false;
    Clock::time_point m_acceptRetryAt;

    Clock::time_point m_now;
    std::unique_ptr<char[]> m_scratch;
    std::size_t m_open = 0;
    DeadlineList m_reading; ///< also the connections closing
    DeadlineList m_idle;
    DeadlineList m_writing;
    std::vector<Connection*> m_ready;
    std::vector<std::unique_ptr<Connection>> m_dead;
};

} // namespace reputation
