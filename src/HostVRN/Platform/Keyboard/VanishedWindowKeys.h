#pragma once

#include <functional>
#include <memory>

// The display server sends a key to the window that had the keyboard focus when it was
// pressed. A window of ours that goes before the application has read the key (a sheet that
// closes as its line connects, while the application is busy connecting) would take the key
// with it unread, and the window manager moves the focus on only later. Such keys come to a
// hidden window of ours instead: the quit key (Ctrl+Q) runs `quit`, and every other key does
// nothing, so a stray key changes nothing. X11 only; elsewhere nothing is installed.
// Main thread only.
class VanishedWindowKeys {
public:
    explicit VanishedWindowKeys(std::function<void()> quit);
    ~VanishedWindowKeys();
    VanishedWindowKeys(const VanishedWindowKeys &) = delete;
    VanishedWindowKeys &operator=(const VanishedWindowKeys &) = delete;

private:
    class Catcher;
    class Filter;
    std::unique_ptr<Catcher> m_catcher;
    std::unique_ptr<Filter> m_filter;
};
