#pragma once

// One client connection of the server's event loop: its socket, the bytes
// of requests not yet answered and of answers not yet sent, where it is
// (which says which deadline runs), and its place in the list of
// connections waiting on that deadline.

#include "reputation/server/servepath.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <unistd.h>

namespace reputation {

using Clock = std::chrono::steady_clock;

// Answers to requests sent together are gathered up to this size and sent
// in one call; a larger file goes out in pieces of this size as the client
// takes them. Until they are out, no further request of that connection is
// read, so a client that does not read its answers holds no more than this.
constexpr std::size_t SendBytes = 64 * 1024;

// Where a connection is, which says which of its deadlines runs.
enum class Phase
{
    Reading, ///< a request (or, on a new connection, the first byte) is awaited
    Idle,    ///< between requests, for at most the keep-alive time
    Writing, ///< the client does not take its answers fast enough
    Closing, ///< the last answer is out; what still comes is dropped until the end
};

struct Connection
{
    explicit Connection(int socket) : fd(socket) {}
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd;
    Phase phase = Phase::Reading;
    Clock::time_point deadline;
    // Its place in the list of its phase's deadlines.
    Connection* previous = nullptr;
    Connection* next = nullptr;

    std::string in;          ///< the start of a request not complete yet
    std::size_t scanned = 0; ///< bytes of `in` searched for the end of the headers
    std::size_t discard = 0; ///< body bytes still to drop

    std::string out;      ///< answers not sent yet
    std::size_t sent = 0; ///< bytes of `out` already sent
    FileHandle file;      ///< a large file being sent piece by piece
    std::size_t fileLeft = 0;

    std::size_t served = 0;
    bool http10 = false;     ///< the request being answered is HTTP/1.0
    bool readable = false;   ///< the socket may hold unread bytes
    bool writable = true;    ///< the socket took everything it was last given
    bool hangUp = false;     ///< the end of the client's bytes is on its way
    bool peerClosed = false; ///< the client sent its last byte
    bool lastAnswer = false; ///< the connection ends once the answers are out
    bool queued = false;
    bool dead = false;

    /// Answers wait to be sent.
    bool hasOutput() const { return sent < out.size() || file.valid(); }
};

// The connections of one phase in the order of their deadlines. Each phase
// has one time limit, so a connection entering the phase has the latest
// deadline of all and goes to the end.
class DeadlineList
{
public:
    void append(Connection* c)
    {
        c->previous = m_tail;
        c->next = nullptr;
        (m_tail ? m_tail->next : m_head) = c;
        m_tail = c;
    }
    void remove(Connection* c)
    {
        (c->previous ? c->previous->next : m_head) = c->next;
        (c->next ? c->next->previous : m_tail) = c->previous;
        c->previous = c->next = nullptr;
    }
    Connection* front() const { return m_head; }

private:
    Connection* m_head = nullptr;
    Connection* m_tail = nullptr;
};

} // namespace reputation
