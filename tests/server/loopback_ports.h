#pragma once
// Receivers on 127.0.0.1 at ports below the ephemeral range.
#include "support/loopback_server.h"

#include <QRandomGenerator>
#include <QTcpServer>

#include <memory>

// A port that nothing holds now.
inline quint16 free_port()
{
    for (int i = 0; i < 200; ++i) {
        const quint16 p = quint16(QRandomGenerator::global()->bounded(20000, 32000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, p))
            return p;
    }
    return 0;
}

// An HTTP receiver (support/loopback_server.h) at such a port; none when none was found.
inline std::unique_ptr<velmora::test::LoopbackServer> receiver()
{
    for (int i = 0; i < 20; ++i) {
        auto s = std::make_unique<velmora::test::LoopbackServer>(free_port());
        if (s->isListening())
            return s;
    }
    return nullptr;
}
