#pragma once

// The in-game settings dialog: adaptive video, the tips line, window mode,
// and the resolution and frame rate the game streams at, each chosen from the
// lists the caller offers. The caller fills it with settingData(data), runs
// doModal() and, when that returns 1, reads the choice with settingData().
//
// Threads: GUI thread only.

#include <QDialog>

#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;

class GameSettingsDialog : public QDialog {
    Q_OBJECT

public:
    struct GameSettingData {
        bool adaptiveVideo = false;
        bool showTips = true;
        int windowMode = 0;  // 0 covers the monitor, otherwise windowed
        int preferredFrameRate = 0;
        int preferredWidth = 0;
        int preferredHeight = 0;
        int recommendedFrameRate = 0;
        int recommendedWidth = 0;
        int recommendedHeight = 0;
        bool lastFullScreenAdaptiveVideo = false;
        int lastFullScreenFrameRate = 0;
        int lastFullScreenWidth = 0;
        int lastFullScreenHeight = 0;
        std::vector<std::pair<int, int>> resolutions;  // (width, height) pixels
        std::vector<int> frameRates;                   // frames per second
    };

    explicit GameSettingsDialog(QWidget* parent = nullptr);

    // Fills the controls. A preferred value missing from its list is added
    // in front of it, so that an untouched run gives back what came in.
    void settingData(const GameSettingData& data);
    // The data last filled in, with the controls' current choice.
    GameSettingData settingData() const;

    // Runs the dialog modally: 1 when accepted, 0 otherwise (the controls
    // then go back to the filled data).
    int doModal();

private:
    QCheckBox* m_adaptive = nullptr;
    QCheckBox* m_tips = nullptr;
    QComboBox* m_mode = nullptr;
    QComboBox* m_resolution = nullptr;
    QComboBox* m_frameRate = nullptr;
    GameSettingData m_data;
};
