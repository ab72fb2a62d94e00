#pragma once

// A folder under the temp folder that tests fill with files and links to play
// a system root, removed with everything in it when the object goes.

#include <string>

namespace morva::platform::testing {

class TempTree {
public:
    TempTree();
    ~TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& root() const { return m_root; }
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }
    // Writes `content` to `relative`, making the folders on the way.
    void write(const std::string& relative, const std::string& content) const;
    void mkdir(const std::string& relative) const;
    // Makes `relative` a symbolic link holding `target` as given.
    void link(const std::string& relative, const std::string& target) const;
    void remove(const std::string& relative) const;

private:
    std::string m_root;
};

// Removes a file or a folder with everything under it.
void removeAll(const std::string& path);

}  // namespace morva::platform::testing
