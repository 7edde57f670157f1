#pragma once
// Titles and paragraphs of the toolbar's audio page and the collaboration dialog.

#include <string>
#include <string_view>

namespace vorna::app::insession::dialog {

inline constexpr std::string_view kAudioTitle = "Solvane | Audio";

inline constexpr std::string_view kParagraphOpen = "<p style='line-height: 20px;'>";
inline constexpr std::string_view kParagraphClose = "</p>";
inline constexpr std::string_view kCollaborationAbout =
    "With Solvane Collaboration you can invite co-workers to connect, collaborate and co-create, "
    "working together in a single remote workspace, in real time, from anywhere.";

// The explanatory paragraph of the collaboration dialog, as HTML.
inline std::string collaborationAboutParagraph() {
    std::string html;
    html.reserve(kParagraphOpen.size() + kCollaborationAbout.size() + kParagraphClose.size());
    html.append(kParagraphOpen).append(kCollaborationAbout).append(kParagraphClose);
    return html;
}

}  // namespace vorna::app::insession::dialog
