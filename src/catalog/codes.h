// The business error codes of the catalog's areas (data groups 16001xxxx, data interfaces 16002xxxx),
// each named once with the text it answers; the services and the HTTP handlers use these names, never
// the numbers. The texts are localised through the message files under locales/ by code.
#pragma once

namespace ds::catalog {

// Data groups.
inline constexpr int kCodeGroupQuery = 160010006;       // the "query" parameter is not a valid option
inline constexpr int kCodeGroupNameBlank = 160010008;   // "名称为空"
inline constexpr int kCodeNameTaken = 160010009;        // "名称重复" (groups and interfaces alike)
inline constexpr int kCodeGroupCreateTime = 160010010;  // "createTime格式错误,应为YYYY-MM-DD hh:mm:ss"
inline constexpr int kCodeGroupRowDecode = 160010012;   // a stored row's setting or createTime is unreadable
inline constexpr int kCodeGroupSourceConvert = 160010014;  // "无法转化为DataSourceUpsertReq:…"
inline constexpr int kCodeGroupType = 160010015;  // "分组类型字段[…]无效" / "分组类型字段不存在"
inline constexpr int kCodeGroupSecretReplay = 160010040;  // "******" sent back for a changed target
inline constexpr int kCodeGroupBatchEmpty = 160010021;      // "请求数据为空" (groups)
inline constexpr int kCodeInterfaceBatchEmpty = 160010032;  // "请求数据为空" (interfaces)

// Data interfaces.
inline constexpr int kCodeInterfaceQuery = 160020006;      // the "query" parameter is not a valid option
inline constexpr int kCodeInterfaceNameBlank = 160020008;  // "名称为空"
inline constexpr int kCodeInterfaceKeyBlank = 160020010;   // "标识为空"
inline constexpr int kCodeInterfaceKeyTaken = 160020011;   // "标识重复"
inline constexpr int kCodeInterfaceCreateTime = 160020013;  // "createTime格式错误,应为YYYY-MM-DD hh:mm:ss"
inline constexpr int kCodeInterfaceRowTime = 160020014;     // a stored createTime cannot be parsed
inline constexpr int kCodeInterfaceRowJson = 160020016;     // a stored setting/variableSchema is not JSON
inline constexpr int kCodeInterfaceCreateGroup = 160020017;  // create: the data group id is missing
inline constexpr int kCodeInterfaceChangeRead = 160020018;   // change: "查询数据接口错误"
inline constexpr int kCodeInterfaceUpdateGroup = 160020019;  // update: the data group id is missing
inline constexpr int kCodeInterfaceGetRead = 160020020;      // get by id: "查询数据接口错误"
inline constexpr int kCodeInterfaceGetGroup = 160020021;     // get by id: its data group
inline constexpr int kCodeInterfaceKeyRead = 160020022;      // get by key: "查询数据接口错误"
inline constexpr int kCodeInterfaceKeyGroup = 160020023;     // get by key: its data group
inline constexpr int kCodeInterfaceListRead = 160020024;     // query: "查询数据接口错误"
inline constexpr int kCodeInterfaceListGroups = 160020025;   // query: "查询数据分组错误"
inline constexpr int kCodeInterfaceListConvert = 160020026;  // query: "转换数据接口错误"
inline constexpr int kCodeInterfaceSecretReplay = 160020040;  // "******" sent back for a changed target

}  // namespace ds::catalog
