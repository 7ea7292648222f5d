#pragma once
// Resource identifiers shared by the launcher's .rc file and the code.
#define VDL_ICON_ID 1
#define VDL_SKIN_ID 101
#ifdef __cplusplus
namespace vdl {
inline constexpr int kIconResourceId = VDL_ICON_ID;
inline constexpr int kSkinResourceId = VDL_SKIN_ID;
}  // namespace vdl
#endif
