/*
 * Runs an httplib server on a thread of its own for as long as the object lives. The constructor
 * registers one handler for every GET path, binds a free loopback port, starts listening and waits
 * until the server runs, so baseUrl() is usable as soon as construction returns. The destructor
 * stops the server and joins the thread. Tests change the answers from their own thread while the
 * handler reads them, so the bodies, delays, status and path record all sit behind one mutex.
 */
#pragma once

// A real reputation server for tests: serves fixed bodies by path on
// 127.0.0.1, answers anything else with an HTML error page, and records the
// paths it was asked for.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <chrono>
#include <httplib.h>
#include <mutex>
#include <thread>

class TestServer
{
public:
    TestServer()
    {
        m_server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The path is recorded before any delay, so a test polling paths() sees the
                // request while its answer is still held back.
                m_paths.append(QByteArray::fromStdString(req.path));
            }
            // The leading slash is cut, so "/API/5" is looked up as "API/5", the form setBody()
            // and setDelay() take.
            const QByteArray path = QByteArray::fromStdString(req.path).mid(1);
            int delay = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                delay = m_delays.value(path, 0);
            }
            // The sleep runs outside the lock, so setters and paths() stay usable while an answer
            // waits.
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            std::lock_guard<std::mutex> lock(m_mutex);
            // Only a status of 500 or more set by failWith() has an effect, and it hides every
            // body; failWith(404) changes nothing.
            if (m_status >= 500) {
                res.status = m_status;
                res.set_content("<!DOCTYPE html><title>error</title>", "text/html");
                return;
            }
            const auto it = m_bodies.constFind(path);
            if (it == m_bodies.constEnd()) {
                res.status = 404;
                res.set_content("<!DOCTYPE html><title>404 Not Found</title>", "text/html");
                return;
            }
            res.set_content(it->toStdString(), "text/plain");
        });
        m_server.set_tcp_nodelay(true);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestServer()
    {
        // stop() has to come first: join() waits for listen_after_bind() to return, and that
        // happens only after stop().
        m_server.stop();
        m_thread.join();
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1/").arg(m_port); }
    int port() const { return m_port; }

    void setBody(const QByteArray& path, const QByteArray& body)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bodies.insert(path, body);
    }
    /// Answers the path only after the given time.
    void setDelay(const QByteArray& path, int ms)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_delays.insert(path, ms);
    }
    void failWith(int status)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
    }
    QList<QByteArray> paths() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_paths;
    }
    void clearPaths()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.clear();
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    QMap<QByteArray, QByteArray> m_bodies;
    QMap<QByteArray, int> m_delays;
    QList<QByteArray> m_paths;
    int m_status = 200;
};
