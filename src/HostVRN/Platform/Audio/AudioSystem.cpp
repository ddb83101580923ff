#include "Platform/Audio/AudioSystem.h"

#include <algorithm>

bool OwnAudioDevices::contains(const QString &uniqueId, const QString &name) {
    // By name too: a page's browser, and a sound server's monitor of the device, name it so.
    return uniqueId.startsWith(QLatin1String(virtualDeviceId)) ||
           name.contains(QLatin1String(virtualDeviceName), Qt::CaseInsensitive);
}

AudioDeviceList AudioSystem::devices() {
    AudioDeviceList list = allDevices();
    std::erase_if(list.devices, [](const AudioDevice &device) {
        return OwnAudioDevices::contains(device.uniqueId, device.name);
    });
    if (OwnAudioDevices::contains(list.defaultInputId, QString()))
        list.defaultInputId.clear();
    return list;
}
