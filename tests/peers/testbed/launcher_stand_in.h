#pragma once

// What the launcher does before the player runs, played on one machine:
// signs in with the sign-in library's test account against the testbed's
// sign-in service, takes the launch token that service issued for the
// session, writes the credentials block into a memfd with the hand-off
// writer and starts `mvgame -i <id> -n <name> -s <fd>` with private XDG
// folders, a ConfigVault file that points the service bases at the
// testbed, and the composition check waived in the player's own settings
// (Xvfb has no compositor).
//
// The private folders hold everything the player writes (its logs, the
// event spool, its settings, the mouse-speed marker); removeHome() deletes
// them. The memfd is closed here as soon as the player started: the
// credentials then live in the player alone.
//
// Secrets: the one-time code, session key and launch token stay in this
// object; nothing here prints or logs them.
//
// Threads: one thread (the runner's) uses the object.

#include "tests/peers/testbed/player_starter.h"
#include "tests/peers/testbed/testbed_services.h"

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testbed {

class LauncherStandIn : public PlayerStarter {
public:
    LauncherStandIn() = default;
    ~LauncherStandIn() override;
    LauncherStandIn(const LauncherStandIn&) = delete;
    LauncherStandIn& operator=(const LauncherStandIn&) = delete;

    // Makes the private folders and points this process's XDG folders at
    // them (the sign-in library keeps its account there); false with the
    // reason in `why`.
    bool makeHome(std::string& why);
    // Signs the test account in at the testbed and takes the launch token;
    // false with the reason (no secret in it) in `why`.
    bool signIn(TestbedServices& services, std::string& why);
    // Settings (INI text) appended to the player's settings file at the
    // next startPlayer.
    void addPlayerSettings(const std::string& text) { m_extraSettings += text; }
    // Writes the settings files and starts the player on `display`; its
    // pid, or -1 with the reason in `why`. The player's standard output and
    // error go to a file in the private folders.
    pid_t startPlayer(TestbedServices& services, const std::string& playerPath, const std::string& display,
                      std::string& why);
    // The player's settings files in the private folders: the ConfigVault
    // file that points it at the testbed, and its own settings; false with
    // the reason in `why`.
    bool writePlayerSettings(TestbedServices& services, std::string& why);
    // This process's environment ("NAME=value") as a program started from
    // here on `display` gets it: the private folders, the settings files
    // and the testbed's probe port.
    std::vector<std::string> childEnvironment(TestbedServices& services, const std::string& display);

    // As the road runner starts the player: makeHome, signIn, startPlayer.
    pid_t start(TestbedServices& services, const std::string& playerPath, const std::string& display,
                const RoadPrinter& print, std::string& why) override;
    bool playerEnded(pid_t pid, int& status) override;
    int endPlayer(pid_t pid) override;
    std::string logFolder() const override { return m_home + "/tmp/norvane/morva/client/logs"; }
    std::string playerOutputFile() const override { return m_home + "/player.out"; }
    std::vector<std::string> secrets() const override { return {m_code, m_sessionKey, m_launchToken}; }
    void cleanUp() override { removeHome(); }

    const std::string& home() const { return m_home; }
    // Where the player writes its event spool.
    std::string spoolFile() const { return m_home + "/state/statsrelay.spool"; }
    // The texts that must never be shown: code, session key, launch token.
    const std::string& oneTimeCode() const { return m_code; }
    const std::string& sessionKey() const { return m_sessionKey; }
    const std::string& launchToken() const { return m_launchToken; }

    // Deletes the private folders; safe to call twice.
    void removeHome();

private:
    std::string m_home;
    std::map<std::string, std::string> m_savedEnv;  // this process's XDG variables before makeHome
    std::string m_code;
    std::string m_userId;
    std::string m_sessionKey;
    std::string m_launchToken;
    std::string m_extraSettings;
};

// 32 random hex digits from the system's generator.
std::string randomHex();

}  // namespace testbed
