#include "reputation/server/serverloop.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace reputation {

namespace {

// Bytes taken from a socket in one receive. A receive that fills it may have
// left more behind; one that does not has emptied the socket, so the next
// receive waits for the loop to report new bytes.
constexpr std::size_t ReceiveBytes = 64 * 1024;

// Receives or sends one connection makes before the others get their turn.
constexpr int TurnsPerConnection = 8;

constexpr int MaxEvents = 256;

// How long the listener rests after an accept failed for want of
// descriptors or memory, unless a connection closes first.
constexpr std::chrono::milliseconds AcceptRetry{100};

ServerLimits usableLimits(ServerLimits limits)
{
    limits.keepAliveRequests = std::max<std::size_t>(1, limits.keepAliveRequests);
    limits.maxConnections = std::max<std::size_t>(1, limits.maxConnections);
    return limits;
}

} // namespace

ServerLoop::ServerLoop(std::string root, std::FILE* log, const ServerLimits& limits)
    : m_limits(usableLimits(limits)), m_responder(std::move(root), log, m_limits),
      m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_scratch(new char[ReceiveBytes])
{}

ServerLoop::~ServerLoop()
{
    closeAll();
    for (int fd : {m_listener, m_epoll, m_wake}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool ServerLoop::bind(const std::string& host, int port, int* boundPort)
{
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    const bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                    ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                    ::listen(fd, SOMAXCONN) == 0;
    ::freeaddrinfo(found);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (!ok || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    *boundPort = ntohs(address.ss_family == AF_INET6
                           ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                           : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (m_listener >= 0)
        ::close(m_listener);
    m_listener = fd;
    return true;
}

bool ServerLoop::run()
{
    if (m_listener < 0 || m_epoll < 0 || m_wake < 0)
        return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &m_wake;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0)
        return false;
    event.data.ptr = &m_listener;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event) != 0)
        return false;
    m_listening = true;

    bool ok = true;
    epoll_event events[MaxEvents];
    m_now = Clock::now();
    while (!m_stopping.load()) {
        m_responder.flushLog();
        const int ready =
            ::epoll_wait(m_epoll, events, MaxEvents, m_ready.empty() ? waitTime() : 0);
        if (ready < 0 && errno != EINTR) {
            ok = false;
            break;
        }
        m_now = Clock::now();
        for (int i = 0; i < ready; ++i)
            dispatch(events[i]);
        serveReady();
        expire();
        m_dead.clear();
    }
    closeAll();
    m_responder.flushLog();
    return ok;
}

void ServerLoop::stop()
{
    m_stopping = true;
    const std::uint64_t one = 1;
    // The counter cannot overflow from stop() alone; a failure leaves
    // the flag, which the loop sees at its next wake.
    [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
}

DeadlineList& ServerLoop::listOf(Phase phase)
{
    switch (phase) {
    case Phase::Idle:
        return m_idle;
    case Phase::Writing:
        return m_writing;
    case Phase::Reading:
    case Phase::Closing:
        break;
    }
    return m_reading;
}

std::chrono::milliseconds ServerLoop::timeOf(Phase phase) const
{
    switch (phase) {
    case Phase::Idle:
        return m_limits.keepAliveTimeout;
    case Phase::Writing:
        return m_limits.writeTimeout;
    case Phase::Reading:
    case Phase::Closing:
        break;
    }
    return m_limits.readTimeout;
}

void ServerLoop::setPhase(Connection& c, Phase phase, bool restart)
{
    if (c.phase == phase && !restart)
        return;
    listOf(c.phase).remove(&c);
    c.phase = phase;
    c.deadline = m_now + timeOf(phase);
    listOf(phase).append(&c);
}

int ServerLoop::waitTime() const
{
    Clock::time_point next = Clock::time_point::max();
    for (const DeadlineList* list : {&m_reading, &m_idle, &m_writing}) {
        if (list->front())
            next = std::min(next, list->front()->deadline);
    }
    if (!m_listening && m_acceptRetry)
        next = std::min(next, m_acceptRetryAt);
    if (next == Clock::time_point::max())
        return -1;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
    return static_cast<int>(std::clamp<long long>(wait.count(), 0, 24 * 3600 * 1000));
}

void ServerLoop::dispatch(const epoll_event& event)
{
    if (event.data.ptr == &m_wake) {
        m_stopping = true;
        return;
    }
    if (event.data.ptr == &m_listener) {
        acceptConnections();
        return;
    }
    auto* c = static_cast<Connection*>(event.data.ptr);
    if (c->dead)
        return;
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        c->readable = true;
    if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        c->hangUp = true;
    if (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        c->writable = true;
    queue(*c);
}

void ServerLoop::queue(Connection& c)
{
    if (!c.queued) {
        c.queued = true;
        m_ready.push_back(&c);
    }
}

void ServerLoop::serveReady()
{
    std::vector<Connection*> ready;
    ready.swap(m_ready);
    for (Connection* c : ready) {
        c->queued = false;
        if (!c->dead)
            serve(*c);
    }
    // Kept for the next round, so that it need not grow again.
    if (m_ready.empty()) {
        ready.clear();
        m_ready.swap(ready);
    }
}

void ServerLoop::acceptConnections()
{
    // Level-triggered: connections left waiting are reported again.
    for (int accepted = 0; accepted < 64; ++accepted) {
        const bool full = m_open >= m_limits.maxConnections;
        if (full) {
            Connection* idle = m_idle.front();
            if (!idle) {
                pauseListener(false);
                return;
            }
            // A connection waits: the one idle longest gives way to it.
            close(*idle);
        }
        const Accepted result = acceptOne();
        if (result == Accepted::Stop || (result == Accepted::One && full))
            return;
    }
}

ServerLoop::Accepted ServerLoop::acceptOne()
{
    const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
            return Accepted::Retry;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            pauseListener(true); // out of descriptors or memory
        return Accepted::Stop;
    }
    // Answers go out at once: with Nagle's algorithm a small answer waits
    // for the client's delayed acknowledgement.
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto* c = new Connection(fd);
    epoll_event event{};
    // Edge-triggered: a report means new bytes or new room, so the loop
    // never asks a socket that has nothing.
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = c;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        delete c;
        return Accepted::Retry;
    }
    ++m_open;
    c->deadline = m_now + m_limits.readTimeout;
    m_reading.append(c);
    return Accepted::One;
}

void ServerLoop::pauseListener(bool retryLater)
{
    if (m_listening) {
        epoll_event event{};
        event.data.ptr = &m_listener;
        ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event);
        m_listening = false;
    }
    m_acceptRetry = retryLater;
    m_acceptRetryAt = m_now + AcceptRetry;
}

void ServerLoop::resumeListener()
{
    if (m_listening || m_listener < 0)
        return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &m_listener;
    m_listening = ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listener, &event) == 0;
    m_acceptRetry = false;
}

void ServerLoop::close(Connection& c)
{
    if (c.dead)
        return;
    listOf(c.phase).remove(&c);
    ::close(c.fd);
    c.fd = -1;
    c.dead = true;
    --m_open;
    if (c.queued)
        m_ready.erase(std::find(m_ready.begin(), m_ready.end(), &c));
    // Freed after this round: events of this round may still name it.
    m_dead.emplace_back(&c);
    resumeListener();
}

void ServerLoop::closeAll()
{
    for (DeadlineList* list : {&m_reading, &m_idle, &m_writing}) {
        while (Connection* c = list->front())
            close(*c);
    }
    m_dead.clear();
    m_ready.clear();
}

void ServerLoop::expire()
{
    while (Connection* c = m_reading.front()) {
        if (c->deadline > m_now)
            break;
        if (c->phase == Phase::Closing)
            close(*c);
        else
            cutOff(*c);
    }
    for (DeadlineList* list : {&m_idle, &m_writing}) {
        while (Connection* c = list->front()) {
            if (c->deadline > m_now)
                break;
            close(*c);
        }
    }
    if (!m_listening && m_acceptRetry && m_acceptRetryAt <= m_now)
        resumeListener();
}

void ServerLoop::serve(Connection& c)
{
    if (c.phase == Phase::Closing) {
        drop(c);
        return;
    }
    bool answered = false;
    for (int turn = 0;;) {
        const Step held = answerHeld(c, &turn, &answered);
        if (held == Step::Return)
            return;
        if (held == Step::Again)
            continue;
        if (!c.readable || c.peerClosed)
            break;
        if (turn++ >= TurnsPerConnection) {
            queue(c);
            return;
        }
        const Step received = receive(c, &answered);
        if (received == Step::Return)
            return;
        if (received == Step::Done)
            break;
    }
    waitForMore(c, answered);
}

// Sends what is waiting and answers the requests already received; Next
// when there is nothing left to send and room to read more.
ServerLoop::Step ServerLoop::answerHeld(Connection& c, int* turn, bool* answered)
{
    if (c.hasOutput()) {
        if (sendAnswers(c) == Step::Return)
            return Step::Return;
        ++*turn;
    }
    if (c.lastAnswer && !c.hasOutput()) {
        finish(c);
        return Step::Return;
    }
    if (!c.in.empty()) {
        const std::size_t used = consume(c, c.in.data(), c.in.size(), answered);
        c.in.erase(0, used);
    }
    if (!c.hasOutput() && !c.lastAnswer)
        return Step::Next;
    if (*turn < TurnsPerConnection)
        return Step::Again;
    // Answers wait for the next round: their time runs.
    if (c.hasOutput())
        setPhase(c, Phase::Writing);
    queue(c);
    return Step::Return;
}

// Next once everything waiting went out.
ServerLoop::Step ServerLoop::sendAnswers(Connection& c)
{
    if (!c.writable) {
        setPhase(c, Phase::Writing);
        return Step::Return;
    }
    switch (send(c)) {
    case Sent::Failed:
        close(c);
        return Step::Return;
    case Sent::Blocked:
        c.writable = false;
        setPhase(c, Phase::Writing);
        return Step::Return;
    case Sent::Later:
        setPhase(c, Phase::Writing);
        queue(c);
        return Step::Return;
    case Sent::All:
        break;
    }
    return Step::Next;
}

// One receive; Done when the socket is empty or the client sent its last
// byte.
ServerLoop::Step ServerLoop::receive(Connection& c, bool* answered)
{
    const ssize_t got = ::recv(c.fd, m_scratch.get(), ReceiveBytes, 0);
    if (got < 0) {
        if (errno == EINTR)
            return Step::Again;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            close(c);
            return Step::Return;
        }
        c.readable = false;
        return Step::Done;
    }
    // A short receive emptied the socket, unless the client's end came with
    // the bytes: that is only seen by one receive more.
    if (static_cast<std::size_t>(got) < ReceiveBytes && !c.hangUp)
        c.readable = false;
    if (got == 0) {
        c.peerClosed = true;
        return Step::Done;
    }
    if (c.phase == Phase::Idle)
        setPhase(c, Phase::Reading);
    if (c.in.empty()) {
        // Most requests come whole: they are answered from the receive
        // buffer, and only a rest is kept.
        const std::size_t size = static_cast<std::size_t>(got);
        const std::size_t used = consume(c, m_scratch.get(), size, answered);
        c.in.assign(m_scratch.get() + used, size - used);
    } else {
        c.in.append(m_scratch.get(), static_cast<std::size_t>(got));
    }
    return Step::Again;
}

// Nothing more to do until the client sends or takes more: its deadline
// runs from now if a request was answered.
void ServerLoop::waitForMore(Connection& c, bool answered)
{
    if (c.peerClosed) {
        cutOff(c);
        return;
    }
    if (!c.in.empty() || c.discard > 0 || (c.served == 0 && c.phase == Phase::Reading))
        setPhase(c, Phase::Reading, answered);
    else
        setPhase(c, Phase::Idle);
}

// Answers the complete requests at the start of `data` (until the answers
// gathered are enough for one send); the bytes used.
std::size_t ServerLoop::consume(Connection& c, const char* data, std::size_t size, bool* answered)
{
    std::size_t pos = 0;
    while (pos < size && !c.lastAnswer && !c.file.valid() && c.out.size() - c.sent < SendBytes) {
        if (c.discard > 0) {
            const std::size_t dropped = std::min(c.discard, size - pos);
            pos += dropped;
            c.discard -= dropped;
            continue;
        }
        if (c.scanned == 0) {
            // Blank lines before a request line are allowed.
            while (pos < size && (data[pos] == '\r' || data[pos] == '\n'))
                ++pos;
            if (pos == size)
                break;
        }
        const std::string_view window(data + pos, std::min(size - pos, MaxRequestBytes));
        const HeadSearch search = findHeadEnd(window, c.scanned);
        if (search.end == HeadEnd::Incomplete) {
            c.scanned = window.size();
            break;
        }
        c.scanned = 0;
        if (search.end == HeadEnd::BareLineFeeds) {
            m_responder.answer(c, bareLineFeedRequest(window), 0);
            break;
        }
        if (search.end == HeadEnd::TooLarge) {
            tooLarge(c, window);
            break;
        }
        const HttpRequest request = parseRequestHead(window.substr(0, search.length));
        pos += search.length + 4;
        m_responder.answer(c, request, size - pos);
        *answered = true;
    }
    return pos;
}

// A request whose line and headers do not end within the limit.
void ServerLoop::tooLarge(Connection& c, std::string_view start)
{
    const std::optional<HttpRequest> request = unfinishedRequest(start);
    if (!request) {
        // Not even a request line: nothing to answer.
        c.lastAnswer = true;
        return;
    }
    m_responder.answer(c, *request, 0);
}

// The client stopped sending (it closed, or its read time ran out) in the
// middle of a request: one whose line came is answered 400.
void ServerLoop::cutOff(Connection& c)
{
    std::string_view rest(c.in);
    while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n'))
        rest.remove_prefix(1);
    const std::optional<HttpRequest> request =
        c.discard > 0 ? std::nullopt : unfinishedRequest(rest);
    if (!request) {
        close(c);
        return;
    }
    m_responder.answer(c, *request, 0);
    c.in.clear();
    c.lastAnswer = true;
    serve(c);
}

ServerLoop::Sent ServerLoop::send(Connection& c)
{
    for (int pieces = 0;; ++pieces) {
        if (c.sent < c.out.size()) {
            const ssize_t n =
                ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::Blocked : Sent::Failed;
            }
            c.sent += static_cast<std::size_t>(n);
            // Less taken than given: the socket is full until the loop
            // reports room.
            if (c.sent < c.out.size())
                return Sent::Blocked;
            c.out.clear();
            c.sent = 0;
            if (c.out.capacity() > 4 * SendBytes)
                std::string().swap(c.out);
        }
        if (!c.file.valid())
            return Sent::All;
        if (pieces >= TurnsPerConnection)
            return Sent::Later;
        const std::size_t piece = std::min(c.fileLeft, SendBytes);
        c.out.resize(piece);
        const ssize_t got = ::read(c.file.get(), c.out.data(), piece);
        // A file that shrank cannot give the length already promised.
        if (got <= 0)
            return Sent::Failed;
        c.out.resize(static_cast<std::size_t>(got));
        c.fileLeft -= static_cast<std::size_t>(got);
        if (c.fileLeft == 0)
            c.file.reset();
    }
}

// The last answer is out: the server's side ends, and what the client
// still sends is dropped until it closes its side, so that its last
// answer is not lost to a reset.
void ServerLoop::finish(Connection& c)
{
    if (c.peerClosed) {
        close(c);
        return;
    }
    ::shutdown(c.fd, SHUT_WR);
    c.in.clear();
    c.discard = 0;
    setPhase(c, Phase::Closing);
    drop(c);
}

void ServerLoop::drop(Connection& c)
{
    for (int turn = 0; c.readable && turn < TurnsPerConnection; ++turn) {
        const ssize_t got = ::recv(c.fd, m_scratch.get(), ReceiveBytes, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.readable = false;
            return;
        }
        if (got <= 0) {
            close(c);
            return;
        }
        // A short receive emptied the socket, unless the client's end
        // came with the bytes: that is only seen by one receive more.
        if (static_cast<std::size_t>(got) < ReceiveBytes && !c.hangUp)
            c.readable = false;
    }
    if (c.readable)
        queue(c);
}

} // namespace reputation
