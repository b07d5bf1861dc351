"""What the benchmark's loopback servers share: telling the benchmark the
port they took, and serving until stopped."""

import os


async def announce_and_serve(server, port_file, describe):
    """Writes the server's port to port_file (whole, by a rename), prints
    describe(port), and serves until the task is cancelled."""
    port = server.sockets[0].getsockname()[1]
    if port_file:
        tmp = port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, port_file)
    print(describe(port), flush=True)
    async with server:
        await server.serve_forever()
