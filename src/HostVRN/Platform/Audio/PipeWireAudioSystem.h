#pragma once

#include "Platform/Audio/AudioSystem.h"

#include <QByteArray>
#include <functional>
#include <memory>
#include <mutex>

class PipeWireConnection;
class QObject;

// The audio layer on PipeWire: devices are PipeWire nodes (node.name is the unique id,
// node.description the name, the default input comes from the "default" metadata). One
// connection with its own pw_thread_loop serves the device list, the microphone capture and
// the program output. Control calls may come from any thread (the control queue, a view's
// device list on a worker, the main thread).
class PipeWireAudioSystem : public AudioSystem {
public:
    PipeWireAudioSystem();
    ~PipeWireAudioSystem() override;

    std::shared_ptr<void> watchDevices(QObject *context, std::function<void()> changed) override;
    std::unique_ptr<MicrophoneCapture> createMicrophoneCapture() override;
    std::unique_ptr<ProgramOutput> createProgramOutput(OutputRenderer *renderer) override;
    std::optional<std::vector<ApplicationStream>> applicationStreams() override;
    std::unique_ptr<ApplicationCapture>
    createApplicationCapture(ApplicationStreamFilter filter,
                             CapturedAudioCallback callback) override;
    std::unique_ptr<AudioPlayback> createPlayback(OutputRenderer *renderer,
                                                  const QString &deviceId = {}) override;

    // Whether a node with that node.name exists now (a fresh connection each time); false
    // when PipeWire cannot be reached.
    static bool nodeExists(const QString &nodeName);
    // Creates the first object of a PipeWire config fragment's context.objects (factory and
    // args) in the running daemon; the object must linger to outlive this call. False when
    // the fragment holds no object or PipeWire refuses it.
    static bool createObjectFromFragment(const QByteArray &fragment);
    // Calls changed on context's thread each time a node with that node.name appears or
    // goes, for as long as the returned handle lives; the handle goes before context does.
    // Null when PipeWire cannot be reached.
    static std::shared_ptr<void> watchNode(const QString &nodeName, QObject *context,
                                           std::function<void()> changed);

protected:
    AudioDeviceList allDevices() override;

private:
    std::shared_ptr<PipeWireConnection> connection();

    std::mutex m_connectionMutex; // the connection is opened anew by whichever thread asks
    std::shared_ptr<PipeWireConnection> m_connection;
};
