/*
 * Shows a settings record in controls and reads it back. Filling keeps a copy of the whole record
 * in m_data; reading starts from that copy and overwrites just the fields that have a control, so
 * the recommended and last-full-screen values pass through unchanged. A rejected run fills the
 * controls from the same copy again.
 */
#include "outside/morvaui/game_settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Resolutions travel in the combo box as width << 16 | height.
int packResolution(int width, int height) { return (width & 0xFFFF) << 16 | (height & 0xFFFF); }

}  // namespace

GameSettingsDialog::GameSettingsDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(tr("Game settings"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_adaptive = new QCheckBox(tr("Adaptive video"), this);
    m_adaptive->setObjectName("adaptive_video_check");
    m_tips = new QCheckBox(tr("Show tips"), this);
    m_tips->setObjectName("show_tips_check");
    m_mode = new QComboBox(this);
    m_mode->setObjectName("window_mode_combo");
    // The item data is the windowMode value itself, and it equals the row index, which the filling
    // code relies on.
    m_mode->addItem(tr("Full screen"), 0);
    m_mode->addItem(tr("Windowed"), 1);
    m_resolution = new QComboBox(this);
    m_resolution->setObjectName("resolution_combo");
    m_frameRate = new QComboBox(this);
    m_frameRate->setObjectName("frame_rate_combo");
    form->addRow(m_adaptive);
    form->addRow(m_tips);
    form->addRow(tr("Window"), m_mode);
    form->addRow(tr("Resolution"), m_resolution);
    form->addRow(tr("Frame rate"), m_frameRate);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // The form has no parent until this call hands it to the outer layout.
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

void GameSettingsDialog::settingData(const GameSettingData& data) {
    m_data = data;
    m_adaptive->setChecked(data.adaptiveVideo);
    m_tips->setChecked(data.showTips);
    // Any non-zero mode selects the second row, so a mode of 2 reads back as 1.
    m_mode->setCurrentIndex(data.windowMode == 0 ? 0 : 1);

    // The lists are extended in local copies, so a preferred value added for display does not
    // appear in the lists that settingData() returns.
    std::vector<std::pair<int, int>> resolutions = data.resolutions;
    const std::pair<int, int> preferred{data.preferredWidth, data.preferredHeight};
    if (std::find(resolutions.begin(), resolutions.end(), preferred) == resolutions.end())
        resolutions.insert(resolutions.begin(), preferred);
    // The dialog can be filled more than once; without clearing, the rows of the earlier lists
    // would remain.
    m_resolution->clear();
    for (const auto& r : resolutions)
        m_resolution->addItem(QStringLiteral("%1 x %2").arg(r.first).arg(r.second),
                              packResolution(r.first, r.second));
    // The search finds a row because the preferred pair was put in the list above if it was
    // absent.
    m_resolution->setCurrentIndex(m_resolution->findData(packResolution(preferred.first, preferred.second)));

    std::vector<int> frameRates = data.frameRates;
    if (std::find(frameRates.begin(), frameRates.end(), data.preferredFrameRate) == frameRates.end())
        frameRates.insert(frameRates.begin(), data.preferredFrameRate);
    m_frameRate->clear();
    for (int fps : frameRates) m_frameRate->addItem(tr("%1 fps").arg(fps), fps);
    m_frameRate->setCurrentIndex(m_frameRate->findData(data.preferredFrameRate));
}

GameSettingsDialog::GameSettingData GameSettingsDialog::settingData() const {
    GameSettingData out = m_data;
    out.adaptiveVideo = m_adaptive->isChecked();
    out.showTips = m_tips->isChecked();
    out.windowMode = m_mode->currentData().toInt();
    // The index is -1 while the list is empty, as before the first fill; the size in m_data then
    // stands.
    if (m_resolution->currentIndex() >= 0) {
        const int packed = m_resolution->currentData().toInt();
        // 1920 x 1080 is packed as 125830200: the shift gives back 1920 and the low 16 bits 1080.
        // The mask after the shift removes copies of the sign bit for widths from 32768 up.
        out.preferredWidth = (packed >> 16) & 0xFFFF;
        out.preferredHeight = packed & 0xFFFF;
    }
    if (m_frameRate->currentIndex() >= 0) out.preferredFrameRate = m_frameRate->currentData().toInt();
    return out;
}

int GameSettingsDialog::doModal() {
    if (exec() == QDialog::Accepted) return 1;
    // A temporary copy is passed because settingData assigns its argument to m_data, which would
    // otherwise be assigned to itself.
    settingData(GameSettingData(m_data));
    return 0;
}
