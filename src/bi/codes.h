// The business error codes of the dataset area (datasets 16004xxxx, fields 16005xxxx, dependencies
// 16006xxxx, views marked from here 16007xxxx), each named once; the texts are localised by code.
#pragma once

namespace ds::bi {

inline constexpr int kCodeNameCheck = 160040001;       // "重名查询错误:%s"
inline constexpr int kCodeNameTaken = 160040002;       // a dataset of that name exists in the catalogue
inline constexpr int kCodeDatasetMissing = 160040003;  // "request id: %s" / "被删除的数据集不存在:%s"
inline constexpr int kCodeSqlBuild = 160040005;        // "SQL构造错误:%s"
inline constexpr int kCodeDatasetUpdate = 160040006;  // "更新数据集失败:%s" / "更新易损状态错误:%s"
inline constexpr int kCodeDatasetInvalid = 160040007;  // bad built-in table, empty name, empty config
inline constexpr int kCodeDatasetEmpty = 160040008;    // "数据集配置为空" (previews, reload)
inline constexpr int kCodeUnionSources = 160040009;    // a union's datasets share no source and mode
inline constexpr int kCodeDbUnsupported = 160030049;   // "%s 数据库不支持此操作"
inline constexpr int kCodeFieldsDelete = 160050001;    // "尝试删除列配置错误:%s"
inline constexpr int kCodeFieldCreate = 160050002;     // "创建自定义字段失败:%s"
inline constexpr int kCodeFieldUpdate = 160050003;     // "修改字段失败:%s"
inline constexpr int kCodeFieldDelete = 160050005;  // "删除字段失败:%s" / "批量删除字段失败:%s"
inline constexpr int kCodeFieldMissing = 160050006;  // "被删除的字段不存在"
inline constexpr int kCodeFieldEmpty = 160050007;    // "字段为空" (name or expression)
inline constexpr int kCodeRelations = 160060001;  // "查询数据关联失败:%s" / "尝试删除依赖错误:%s"
inline constexpr int kCodeDependents = 160060002;  // "查询依赖错误:%s"
inline constexpr int kCodeViewsMark = 160070005;   // "更新数据集[%s]关联视图错误:%s"

}  // namespace ds::bi
