// The business error codes of the view operations (16007xxxx), and the dataset codes their answers
// share; the texts are localised by code.
#pragma once

namespace ds::view {

inline constexpr int kCodeDatasetCount = 160040001;    // "查询视图依赖数据集错误:%s"
inline constexpr int kCodeEmptyDataset = 160040008;    // "数据集配置为空"
inline constexpr int kCodeNameCheck = 160070001;       // "重名查询错误:%s"
inline constexpr int kCodeNameTaken = 160070002;       // a view of that name exists in the catalogue
inline constexpr int kCodeMissing = 160070003;         // the view's dataset, or the deleted view, is missing
inline constexpr int kCodeCreate = 160070004;          // "视图创建失败:%s"
inline constexpr int kCodeUpdate = 160070005;          // "更新数据集失败:%s"
inline constexpr int kCodeDelete = 160070006;          // "删除视图失败:%s"
inline constexpr int kCodePreview = 160070007;         // "数据集预览: %s"
inline constexpr int kCodePreviewMissing = 160070009;  // "view privew" around "视图不存在: %s"
inline constexpr int kCodeRawColumn = 160070010;       // a raw-values column that names no field

}  // namespace ds::view
