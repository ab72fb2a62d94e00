/*
 * Checks the X11 queries against private Xvfb servers, so the results do not depend on the desktop
 * the tests run on. The first two cases alter server state through a client connection of their
 * own and query again; the last asks for a display that cannot be reached.
 */
#include "platform/display/x11_display.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/display/xvfb_server.h"

namespace morva::platform {
namespace {

using testing::XvfbServer;

TEST(X11Display, ModeOfTheScreenAndTheDpiTheDesktopAsksFor) {
    XvfbServer server("1600x900x24");
    ASSERT_TRUE(server.running());
    const auto facts = queryDisplay(server.display().c_str());
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->width, 1600);
    EXPECT_EQ(facts->height, 900);
    EXPECT_EQ(facts->monitorWidth, 1600);
    // The server may offer modes larger than the current one, so only a lower bound holds.
    EXPECT_GE(static_cast<long>(facts->maxWidth) * facts->maxHeight, 1600L * 900);
    EXPECT_EQ(facts->logicalDpi, 96);
    EXPECT_GE(facts->refreshHz, 0);

    // Desktops publish their scale as Xft.dpi in the resource database.
    Display* d = XOpenDisplay(server.display().c_str());
    ASSERT_NE(d, nullptr);
    // Xft.dpi comes second here, so the lookup has to find it in the middle of the text.
    const char resources[] = "Xft.antialias:\t1\nXft.dpi:\t144\n";
    XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources), sizeof resources - 1);
    XSync(d, False);
    // XvfbServer passes -noreset, so the property survives even if this was the last client; a
    // resetting server would drop it.
    XCloseDisplay(d);
    EXPECT_EQ(queryDisplay(server.display().c_str())->logicalDpi, 144);
}

TEST(X11Display, CompositionFollowsTheOwnerOfTheManagerSelection) {
    XvfbServer server;
    ASSERT_TRUE(server.running());
    EXPECT_EQ(compositionEnabled(server.display().c_str()), false);

    // A compositing manager owns _NET_WM_CM_S0 for as long as it runs.
    Display* manager = XOpenDisplay(server.display().c_str());
    ASSERT_NE(manager, nullptr);
    const Window window = XCreateSimpleWindow(manager, DefaultRootWindow(manager), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(manager, XInternAtom(manager, "_NET_WM_CM_S0", False), window, CurrentTime);
    // The manager's connection stays open, so without this the request could still sit in its
    // buffer while the query asks over another connection.
    XSync(manager, False);
    EXPECT_EQ(compositionEnabled(server.display().c_str()), true);

    XCloseDisplay(manager);  // the manager goes, and its selection with it
    EXPECT_EQ(compositionEnabled(server.display().c_str()), false);
}

TEST(X11Display, NoServerGivesNoFacts) {
    EXPECT_FALSE(queryDisplay("unix:65000").has_value());
    EXPECT_FALSE(compositionEnabled("unix:65000").has_value());
}

}  // namespace
}  // namespace morva::platform
