#include "dataset/tables.h"

namespace ds::dataset {

using metadb::Column;
using metadb::TableDef;
namespace {

// Key columns are bounded texts so that every dialect can index them.
constexpr int kKeySize = 255;

// The common record header: id, createTime, lastEdit.
void AddHeader(TableDef& t) {
  t.Add(Column::Text("id", kKeySize).PrimaryKey().Unique().Comment("唯一标识"));
  t.Add(Column::Timestamp("createTime").AutoCreateTime().Comment("创建时间"));
  t.Add(Column::Timestamp("lastEdit").AutoUpdateTime().Comment("上次修改时间"));
}

void AddGroupConfig(TableDef& t) {
  t.Add(Column::Text("catalog"));
  t.Add(Column::Float("order"));
}

}  // namespace

const TableDef& DatasetTableDef() {
  static const TableDef t = [] {
    TableDef d(kDatasetTable);
    AddHeader(d);
    d.Add(Column::Text("dataSourceId").Comment("所属数据源id"));
    d.Add(Column::Int("syncMode").Comment("同步模式"));
    d.Add(Column::Text("datasetType", 50).Comment("数据集类型"));
    d.Add(Column::Text("viewName").Comment("视图名称,not_null"));
    d.Add(Column::Text("config").Comment("数据集配置"));
    d.Add(Column::Text("name", 50).Comment("数据集名称"));
    d.Add(Column::Text("sql").Comment("对应SQL"));
    d.Add(Column::Text("style").Comment("前端参数"));
    AddGroupConfig(d);
    d.Add(Column::Text("corrupt"));
    // A digest of (catalogue, name): its unique key lets the database refuse the second of two
    // concurrent creates of one name in one catalogue.
    d.Add(Column::Text("nameKey", 64).Unique());
    return d;
  }();
  return t;
}

const TableDef& DatasetFieldTable() {
  static const TableDef t = [] {
    TableDef d(kDatasetFieldTable);
    AddHeader(d);
    d.Add(Column::Text("tableId", kKeySize).Index());
    d.Add(Column::Text("originalName").Comment("字段在数据库中的名称"));
    d.Add(Column::Text("originalType").Comment("字段在数据库中的类型"));
    d.Add(Column::Text("originalBiType").Comment("原始BI字段类型"));
    d.Add(Column::Int("size").Comment("字段长度"));
    d.Add(Column::Bool("calculated").Comment("是否为计算字段"));
    d.Add(Column::Int("colIndex").Comment("列序号"));
    d.Add(Column::Text("biTypeFmt", 255).Comment("BI字段类型格式"));
    d.Add(Column::Text("name").Comment("自定义字段名"));
    d.Add(Column::Bool("isMeasure").Comment("是否是指标"));
    d.Add(Column::Bool("checked").Comment("是否选中"));
    d.Add(Column::Text("biType", 10).Comment("BI字段类型"));
    d.Add(Column::Int("userColIdx").Comment("返回查询时的列序号"));
    d.Add(Column::Text("style").Comment("前端参数"));
    return d;
  }();
  return t;
}

const TableDef& DatasetRelationTable() {
  static const TableDef t = [] {
    TableDef d(kDatasetRelationTable);
    AddHeader(d);
    d.Add(Column::Text("targetDs").Comment("目标数据集的id"));
    d.Add(Column::Text("dependency").Comment("所依赖数据集的id"));
    return d;
  }();
  return t;
}

const TableDef& DatasetViewTable() {
  static const TableDef t = [] {
    TableDef d(kDatasetViewTable);
    AddHeader(d);
    d.Add(Column::Text("datasetId").NotNull().Comment("所属数据集ID"));
    d.Add(Column::Text("config").NotNull().Comment("查询参数"));
    d.Add(Column::Text("name", 50).NotNull().Comment("视图名称"));
    d.Add(Column::Text("style").Comment("视图展示参数"));
    AddGroupConfig(d);
    d.Add(Column::Text("corrupt"));
    // The same digest of (catalogue, name) as the dataset's: the database refuses the second of two
    // concurrent creates or renames to one name in one catalogue.
    d.Add(Column::Text("nameKey", 64).Unique());
    return d;
  }();
  return t;
}

}  // namespace ds::dataset
