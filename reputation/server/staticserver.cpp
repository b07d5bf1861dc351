/*
 * Forwards each public call to a ServerLoop the server owns; bind keeps the port the loop actually
 * bound and turns a failure into a readable message.
 */
#include "reputation/server/staticserver.h"

#include "reputation/server/serverloop.h"

namespace reputation {

StaticServer::StaticServer(std::string root, std::FILE* log, const ServerLimits& limits)
    : d(std::make_unique<ServerLoop>(std::move(root), log, limits))
{}

StaticServer::~StaticServer() = default;

bool StaticServer::bind(const std::string& host, int port, std::string* error)
{
    // With port 0 this stores the port the kernel chose; a failed bind leaves m_port as it was.
    if (d->bind(host, port, &m_port))
        return true;
    *error = "cannot listen on " + host + " port " + std::to_string(port) +
             " (is the port in use, or the address not one of this machine?)";
    return false;
}

bool StaticServer::run()
{
    return d->run();
}

void StaticServer::stop()
{
    d->stop();
}

} // namespace reputation
