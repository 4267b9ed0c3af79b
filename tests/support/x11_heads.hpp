// Monitors side by side on a test display with several outputs (test-env
// --heads), set up through RandR as a desktop's display settings would, and
// the pointer put where a test wants it. Include it after other headers: the
// X11 headers define short macros.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace test_support {

struct Head {
    int width = 0;
    int height = 0;
};

class X11Heads {
public:
    // Lays the heads out from the left, tops aligned; the first is primary.
    explicit X11Heads(const std::vector<Head>& heads) {
        m_display = XOpenDisplay(nullptr);
        if (!m_display) {
            m_error = "cannot open the display";
            return;
        }
        const Window root = DefaultRootWindow(m_display);
        XRRScreenResources* resources = XRRGetScreenResources(m_display, root);
        if (!resources || resources->noutput < static_cast<int>(heads.size())) {
            m_error = "the display has fewer outputs than heads (is it test-env --heads?)";
            if (resources) XRRFreeScreenResources(resources);
            return;
        }
        int total_width = 0, total_height = 0;
        for (const Head& head : heads) {
            total_width += head.width;
            total_height = std::max(total_height, head.height);
        }
        // Room for every head before any is placed; 96 dots per inch.
        XRRSetScreenSize(m_display, root, total_width, total_height, total_width * 254 / 960,
                         total_height * 254 / 960);
        int x = 0;
        for (std::size_t i = 0; i < heads.size() && m_error.empty(); ++i) {
            RROutput output = resources->outputs[i];
            XRROutputInfo* info = XRRGetOutputInfo(m_display, resources, output);
            if (!info || info->ncrtc == 0) {
                m_error = "output " + std::to_string(i) + " has no CRTC";
            } else {
                const RRMode mode = find_or_add_mode(resources, output, info, heads[i]);
                const RRCrtc crtc = info->crtc != None ? info->crtc : info->crtcs[0];
                if (XRRSetCrtcConfig(m_display, resources, crtc, CurrentTime, x, 0, mode, RR_Rotate_0, &output, 1) !=
                    Success) {
                    m_error = "could not switch on output " + std::to_string(i);
                }
                if (i == 0) XRRSetOutputPrimary(m_display, root, output);
            }
            if (info) XRRFreeOutputInfo(info);
            x += heads[i].width;
        }
        // The screen shrinks to the heads when the first one was larger.
        XRRSetScreenSize(m_display, root, total_width, total_height, total_width * 254 / 960,
                         total_height * 254 / 960);
        XRRFreeScreenResources(resources);
        // A probe of the outputs, which the dummy driver answers with the
        // outputs that now drive a mode as connected.
        if (XRRScreenResources* probed = XRRGetScreenResources(m_display, root)) XRRFreeScreenResources(probed);
        XSync(m_display, False);
    }
    ~X11Heads() {
        if (m_display) XCloseDisplay(m_display);
    }
    X11Heads(const X11Heads&) = delete;
    X11Heads& operator=(const X11Heads&) = delete;

    // Empty when the heads are in place.
    const std::string& error() const { return m_error; }

    void move_pointer(int x, int y) const {
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, x, y);
        XSync(m_display, False);
    }

private:
    RRMode find_or_add_mode(XRRScreenResources* resources, RROutput output, XRROutputInfo* info, const Head& head) {
        for (int m = 0; m < info->nmode; ++m) {
            for (int k = 0; k < resources->nmode; ++k) {
                const XRRModeInfo& mode = resources->modes[k];
                if (mode.id == info->modes[m] && static_cast<int>(mode.width) == head.width &&
                    static_cast<int>(mode.height) == head.height) {
                    return mode.id;
                }
            }
        }
        std::string name = std::to_string(head.width) + "x" + std::to_string(head.height) + "-test";
        XRRModeInfo mode{};
        mode.width = static_cast<unsigned>(head.width);
        mode.height = static_cast<unsigned>(head.height);
        mode.hTotal = mode.width;
        mode.vTotal = mode.height;
        mode.dotClock = static_cast<unsigned long>(mode.hTotal) * mode.vTotal * 60;
        mode.name = name.data();
        mode.nameLength = static_cast<unsigned>(name.size());
        const RRMode id = XRRCreateMode(m_display, DefaultRootWindow(m_display), &mode);
        XRRAddOutputMode(m_display, output, id);
        return id;
    }

    Display* m_display = nullptr;
    std::string m_error;
};

}  // namespace test_support
