// The records of the routes (request bodies, answers and query parameters) for the API description.
// Kept beside the route table: a route whose record changes updates its entry here.
#include "api/api_schemas.h"

namespace ds::api {
namespace {

using ojson = nlohmann::ordered_json;

// The definitions, in JSON Schema's Swagger 2.0 subset. Texts are what a user of the page needs to
// fill a form; the full rules live with the operations.
constexpr char kDefinitions[] = R"JSON({
  "QueryOption": {
    "type": "object",
    "description": "list selection, sent as JSON text in the query parameter \"query\"",
    "properties": {
      "filter": {"type": "object", "description": "column to value or to {operator: value}, e.g. {\"name\": {\"$regex\": \"a\"}}"},
      "sort": {"type": "object", "additionalProperties": {"type": "integer", "enum": [1, -1]}},
      "sorts": {"type": "array", "items": {"type": "object", "additionalProperties": {"type": "integer"}}},
      "limit": {"type": "integer"},
      "skip": {"type": "integer"},
      "withCount": {"type": "boolean"},
      "withoutBody": {"type": "boolean"},
      "project": {"type": "object"},
      "distinct": {"type": "object"},
      "groupBy": {"type": "object"},
      "groupFields": {"type": "object"},
      "withTags": {"type": "boolean"}
    }
  },
  "DBSettings": {
    "type": "object",
    "description": "connection settings of a \"db\" group",
    "required": ["driverType"],
    "properties": {
      "driverType": {"type": "string", "description": "database kind, e.g. \"mysql\", \"postgres\", \"sqlite3\""},
      "username": {"type": "string"},
      "password": {"type": "string", "format": "password"},
      "ip": {"type": "string"},
      "port": {"type": "integer"},
      "dbName": {"type": "string"},
      "filePath": {"type": "string", "description": "SQLite database file"},
      "oracleServerName": {"type": "string"},
      "schema": {"type": "string"},
      "accessDriver": {"type": "string"},
      "accessDbq": {"type": "string"},
      "inputScript": {"type": "string"},
      "outputScript": {"type": "string"}
    }
  },
  "KeyValue": {"type": "object", "properties": {"key": {"type": "string"}, "value": {"type": "string"}}},
  "Authorization": {
    "type": "object",
    "description": "how requests of an \"http\" group or interface are authorized; secrets are answered as \"******\"",
    "properties": {
      "type": {"type": "string", "enum": ["APIKey", "BasicAuth", "Signature", "BearerToken", "DynamicToken", "OAuth2", "Parent"], "description": "\"Parent\" (interfaces only): the group's authorization"},
      "data": {"type": "object", "description": "depends on type: APIKey {key, value, addTo}; BasicAuth {username, password}; Signature {signKey, signScript, addTo}; BearerToken and DynamicToken {token, key, addTo, tokenRequestSetting}; OAuth2: OAuth2Data"}
    }
  },
  "OAuth2Data": {
    "type": "object",
    "description": "data of an \"OAuth2\" authorization: the access token is asked from tokenUrl, cached per group or interface and settings until expires_in less App.Invoke.OAuth2RefreshMarginSec, and renewed once when the upstream answers 401",
    "required": ["tokenUrl", "clientId", "clientSecret"],
    "properties": {
      "grantType": {"type": "string", "enum": ["client_credentials", "refresh_token"], "default": "client_credentials"},
      "tokenUrl": {"type": "string", "description": "http or https URL of the token endpoint"},
      "clientId": {"type": "string"},
      "clientSecret": {"type": "string", "format": "password"},
      "scopes": {"type": "array", "items": {"type": "string"}, "description": "sent as \"scope\", separated by blanks (one text of blank-separated scopes is taken too)"},
      "audience": {"type": "string", "description": "sent as \"audience\" when set"},
      "clientAuth": {"type": "string", "enum": ["basic", "body"], "default": "basic", "description": "basic: HTTP Basic authentication; body: client_id and client_secret in the form"},
      "extraParams": {"type": "array", "items": {"$ref": "#/definitions/KeyValue"}, "description": "further form parameters (not those the grant sets itself)"},
      "refreshToken": {"type": "string", "format": "password", "description": "refresh_token grant only; replaced in the stored setting when the endpoint rotates it"}
    }
  },
  "HttpGroupValidation": {
    "type": "object",
    "description": "validation of an \"http\" group: the settings are checked, and an OAuth2 authorization asks its token endpoint once",
    "required": ["type", "setting"],
    "properties": {
      "type": {"type": "string", "enum": ["http"]},
      "id": {"type": "string", "description": "a stored group: masked secrets (\"******\") stand for its own"},
      "setting": {"$ref": "#/definitions/DataSourceSetting"}
    }
  },
  "DataSourceSetting": {
    "type": "object",
    "description": "settings of an \"http\" group",
    "properties": {
      "baseUrl": {"type": "string"},
      "headers": {"type": "array", "items": {"$ref": "#/definitions/KeyValue"}},
      "authorization": {"$ref": "#/definitions/Authorization"},
      "inputScript": {"type": "string"},
      "outputScript": {"type": "string"}
    }
  },
  "DataGroupSchema": {
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "name": {"type": "string"},
      "type": {"type": "string", "enum": ["db", "http"]},
      "setting": {"type": "object", "description": "DBSettings for \"db\", DataSourceSetting for \"http\""},
      "createTime": {"type": "string"},
      "remark": {"type": "string"}
    }
  },
  "VariableSchema": {
    "type": "object",
    "properties": {
      "paramKey": {"type": "string"},
      "paramType": {"type": "string"},
      "variableType": {},
      "defaultValue": {"type": "object", "properties": {"value": {}}}
    }
  },
  "DataInterfaceSchema": {
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "name": {"type": "string"},
      "key": {"type": "string", "description": "the name it is invoked by: POST /ds/p/{key}"},
      "dataGroup": {"$ref": "#/definitions/DataGroupSchema"},
      "setting": {"type": "object", "description": "the operation: a SQL statement for \"db\" groups, a request for \"http\" groups"},
      "variableSchema": {"type": "array", "items": {"$ref": "#/definitions/VariableSchema"}},
      "createTime": {"type": "string"}
    }
  },
  "ValidResult": {"type": "object", "properties": {"valid": {"type": "boolean"}, "msg": {"type": "string"}}},
  "CountResult": {"type": "object", "properties": {"count": {"type": "integer"}}},
  "SuccessResult": {"type": "object", "properties": {"success": {"type": "boolean"}}},
  "CId": {"type": "object", "properties": {"id": {"type": "string"}, "name": {"type": "string"}}},
  "TableConfig": {
    "type": "object",
    "description": "query configuration; the member used follows datasetType",
    "properties": {
      "table": {"type": "string"},
      "sql": {"type": "string"},
      "union": {"type": "object", "description": "root node: ds, fields, position, children, rel2Parent"},
      "builtin": {"type": "object", "properties": {"tableType": {"type": "string", "enum": ["builtin", "user"]}, "identifier": {"type": "string"}, "config": {"type": "object"}}}
    }
  },
  "DataQueryConfig": {
    "type": "object",
    "properties": {
      "dataSourceId": {"type": "string"},
      "syncMode": {"type": "integer"},
      "datasetType": {"type": "string", "enum": ["table", "sql", "union", "builtin"]},
      "viewName": {"type": "string"},
      "config": {"$ref": "#/definitions/TableConfig"}
    }
  },
  "DatasetTable": {
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "createdAt": {"type": "string", "format": "date-time"},
      "updatedAt": {"type": "string", "format": "date-time"},
      "dataSourceId": {"type": "string"},
      "syncMode": {"type": "integer"},
      "datasetType": {"type": "string"},
      "viewName": {"type": "string"},
      "config": {"$ref": "#/definitions/TableConfig"},
      "name": {"type": "string", "maxLength": 50},
      "sql": {"type": "string"},
      "args": {"type": "array", "items": {}},
      "style": {"type": "object"},
      "catalog": {"$ref": "#/definitions/CId"},
      "order": {"type": "number"},
      "corrupt": {"type": "string"}
    }
  },
  "DatasetField": {
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "createdAt": {"type": "string", "format": "date-time"},
      "updatedAt": {"type": "string", "format": "date-time"},
      "tableId": {"type": "string"},
      "originalName": {"type": "string"},
      "originalType": {"type": "string"},
      "originalBiType": {"type": "string"},
      "size": {"type": "integer"},
      "calculated": {"type": "boolean"},
      "colIndex": {"type": "integer"},
      "biTypeFmt": {"type": "string"},
      "name": {"type": "string"},
      "isMeasure": {"type": "boolean"},
      "checked": {"type": "boolean"},
      "biType": {"type": "string"},
      "userColIdx": {"type": "integer"},
      "style": {"type": "object"}
    }
  },
  "DbDatasetCreateReq": {
    "type": "object",
    "required": ["name"],
    "properties": {
      "id": {"type": "string"},
      "name": {"type": "string", "minLength": 1, "maxLength": 50, "description": "at most 50 characters"},
      "dataSourceId": {"type": "string", "description": "the id of the \"db\" data group the dataset reads"},
      "syncMode": {"type": "integer"},
      "datasetType": {"type": "string", "description": "sql, table, union or builtin (in any letter case)"},
      "viewName": {"type": "string"},
      "config": {"$ref": "#/definitions/TableConfig"},
      "style": {"type": "object"},
      "catalog": {"$ref": "#/definitions/CId"},
      "order": {"type": "number"}
    }
  },
  "DatasetEditReq": {
    "type": "object",
    "description": "only the given keys change",
    "properties": {
      "name": {"type": "string", "maxLength": 50},
      "style": {"type": "object"},
      "catalog": {"$ref": "#/definitions/CId"},
      "order": {"type": "number"},
      "dataSourceId": {"type": "string"},
      "syncMode": {"type": "integer"},
      "datasetType": {"type": "string"},
      "viewName": {"type": "string"},
      "config": {"$ref": "#/definitions/TableConfig"}
    }
  },
  "DatasetDump": {
    "type": "object",
    "properties": {
      "table": {"$ref": "#/definitions/DatasetTable"},
      "fields": {"type": "array", "items": {"$ref": "#/definitions/DatasetField"}}
    }
  },
  "FieldUpdateBasic": {
    "type": "object",
    "properties": {
      "fieldId": {"type": "string"},
      "name": {"type": "string"},
      "checked": {"type": "boolean"},
      "biType": {"type": "string"},
      "isMeasure": {"type": "boolean"},
      "style": {"type": "object"}
    }
  },
  "FieldCreateReq": {
    "type": "object",
    "properties": {
      "name": {"type": "string"},
      "expression": {"type": "string", "description": "SQL expression over the dataset's columns"},
      "isMeasure": {"type": "boolean"},
      "biType": {"type": "string"},
      "colIndex": {"type": "integer"},
      "style": {"type": "object"}
    }
  },
  "FieldUpdateReq": {
    "type": "object",
    "properties": {
      "name": {"type": "string"},
      "expression": {"type": "string"},
      "checked": {"type": "boolean"},
      "biType": {"type": "string"},
      "isMeasure": {"type": "boolean"},
      "style": {"type": "object"}
    }
  },
  "DataStats": {
    "type": "object",
    "properties": {
      "grouped": {"type": "boolean"}, "stacked": {"type": "boolean"},
      "offset": {"type": "integer"}, "limit": {"type": "integer"},
      "reqGroups": {"type": "integer"}, "reqStacks": {"type": "integer"}, "reqFields": {"type": "integer"},
      "nCategories": {"type": "integer"}, "nStacks": {"type": "integer"}, "nValues": {"type": "integer"}
    }
  },
  "DataPreview": {
    "type": "object",
    "properties": {
      "data": {"type": "array", "items": {"type": "array", "items": {}}},
      "fields": {"type": "array", "items": {"$ref": "#/definitions/DatasetField"}},
      "sql": {"type": "string"},
      "args": {"type": "array", "items": {}},
      "style": {"type": "object"},
      "isDefault": {"type": "boolean"},
      "stat": {"$ref": "#/definitions/DataStats"}
    }
  },
  "DatasetJSONSchema": {
    "type": "object",
    "properties": {"tableId": {"type": "string"}, "schema": {"type": "object"}}
  },
  "QueryParam": {
    "type": "object",
    "description": "a view's query",
    "properties": {
      "fields": {"type": "array", "items": {"type": "object"}, "description": "value columns with their aggregation"},
      "where": {"type": "object"},
      "group": {"type": "array", "items": {"type": "string"}},
      "limit": {"type": "integer"},
      "offset": {"type": "integer"},
      "order": {"type": "array", "items": {"type": "object", "properties": {"name": {"type": "string"}, "desc": {"type": "boolean"}}}},
      "echartType": {"type": "string"},
      "noGroupBy": {"type": "boolean"},
      "stack": {"type": "array", "items": {"type": "string"}},
      "drill": {"type": "array", "items": {"type": "string"}},
      "groupAlias": {"type": "array", "items": {"type": "string"}}
    }
  },
  "DatasetView": {
    "type": "object",
    "properties": {
      "id": {"type": "string"},
      "createdAt": {"type": "string", "format": "date-time"},
      "updatedAt": {"type": "string", "format": "date-time"},
      "datasetId": {"type": "string"},
      "config": {"$ref": "#/definitions/QueryParam"},
      "name": {"type": "string", "maxLength": 50},
      "style": {"type": "object"},
      "catalog": {"$ref": "#/definitions/CId"},
      "order": {"type": "number"},
      "corrupt": {"type": "string"}
    }
  },
  "ViewCreateReq": {
    "type": "object",
    "properties": {
      "name": {"type": "string", "maxLength": 50},
      "datasetId": {"type": "string"},
      "config": {"$ref": "#/definitions/QueryParam"},
      "style": {"type": "object"},
      "catalog": {"$ref": "#/definitions/CId"},
      "order": {"type": "number"}
    }
  },
  "ViewUpdateReq": {
    "type": "object",
    "description": "only the given keys change",
    "properties": {
      "name": {"type": "string", "maxLength": 50},
      "config": {"$ref": "#/definitions/QueryParam"},
      "style": {"type": "object"},
      "catalog": {"$ref": "#/definitions/CId"},
      "order": {"type": "number"}
    }
  }
})JSON";

// Builds a JSON Schema reference: Ref("CId") gives {"$ref": "#/definitions/CId"}. The name is only
// joined to the prefix and not looked up, so a misspelt one still yields a well-formed reference
// that leads nowhere. When a definition is renamed, its calls here have to be renamed with it.
ojson Ref(const std::string& name) {
  return {{"$ref", "#/definitions/" + name}};
}
// Wraps a reference in an array schema: ArrayOf("DatasetField") gives {"type": "array", "items":
// {"$ref": "#/definitions/DatasetField"}}. The record itself stays in the definitions, so a list
// route and a single-record route share one description.
ojson ArrayOf(const std::string& name) {
  return {{"type", "array"}, {"items", Ref(name)}};
}

// One entry of an operation's parameter list, as an object whose keys keep the order written here
// because ojson is the ordered variant. The type is fixed to string, so a parameter that carries
// JSON is described as text and its real shape has to be told in the description. None of the
// calls below passes `required`, so all parameters described here are optional.
ojson QueryParameter(const char* name, const char* description, bool required = false) {
  return {{"name", name},
          {"in", "query"},
          {"required", required},
          {"type", "string"},
          {"description", description}};
}
// The parameter list shared by the routes that take a list selection. The explicit ojson::array
// matters: a bare brace list around a single object can be taken for the object itself, while the
// operation needs a list even for one parameter.
ojson ListQuery() {
  return ojson::array(
      {QueryParameter("query", "QueryOption as JSON text, e.g. {\"limit\": 10, \"withCount\": true}")});
}
// The parameter list of the two preview routes. `mode` and `id` are alternatives: with mode=live
// the body is previewed, otherwise `id` names what was saved. Swagger 2.0 cannot express such a
// dependency between parameters, so both are left optional and the rule is told in their texts.
// `what` is the description of `id`, which differs between datasets and views.
ojson PreviewQuery(const char* what) {
  return ojson::array(
      {QueryParameter("mode", "\"live\": preview the body without saving"), QueryParameter("id", what)});
}

}  // namespace

// Replaces the definitions as a whole, then sets one operation per route. Operations already
// present under other keys stay, but definitions that a caller added before this call are lost. It
// works on nothing but `d`, local values and constants, so calls on different descriptions do not
// affect each other.
void DescribeRecords(http::ApiDescription& d) {
  // The text is parsed at run time on every call, so a stray comma in kDefinitions compiles and
  // shows up only here, as a parse exception thrown before any operation is set. Parsing into the
  // ordered type keeps the definitions and their properties in the order they are written above.
  d.definitions = ojson::parse(kDefinitions);
  using Op = http::ApiDescription::Operation;
  // A default-constructed value is JSON null, which marks the absence of a schema. It differs from
  // an object without a type, which describes a value of any kind. Being const, it is copied into
  // each call, so the moves inside `op` cannot empty it.
  const ojson none;  // no body / no answer described
  // Registers one route. The key is the method, a blank and the path with its ":name"
  // placeholders, and it is used as plain text without being checked. Arguments go by position:
  // body, answer, query parameters, description. A call that needs only a description has to fill
  // the query place with {}, which makes a JSON null instead of the default empty array; iterating
  // either one yields no parameters.
  auto op = [&](const std::string& route, ojson body, ojson answer, ojson query = ojson::array(),
                std::string description = {}) -> Op& {
    // Assigns a complete new Op, so a route registered twice keeps nothing of its first entry and
    // the later call wins. The result is a reference to the stored entry, which lets a caller
    // adjust a member that is not among the four arguments, as the preview routes do.
    return d.operations[route] =
               Op{std::move(body), std::move(answer), std::move(query), std::move(description)};
  };
  // One text for the two list routes that report a total, groups and interfaces, so they cannot
  // drift apart. The total travels in a header, which is why the answers of those routes are plain
  // arrays with no wrapper record around them.
  const char* counted = "the answer's header \"Count\" carries the total when withCount is set";

  // This route takes two kinds of body, but an operation holds one body schema and Swagger 2.0 has
  // no "oneOf". The schema is therefore DBSettings, and the text names HttpGroupValidation as the
  // other choice. No $ref leads to that definition, so a search for references alone would make it
  // look unused.
  op("POST /ds/group/validate", Ref("DBSettings"), Ref("ValidResult"), {},
     "a \"db\" group's DBSettings: a test connection is opened; or an HttpGroupValidation: the settings are "
     "checked and an OAuth2 authorization asks its token endpoint once");
  // The last two arguments belong together: ListQuery() offers withCount among the options, and
  // `counted` tells where the total then appears.
  op("GET /ds/group", none, ArrayOf("DataGroupSchema"), ListQuery(), counted);
  op("GET /ds/group/:id", none, Ref("DataGroupSchema"));
  // Creating answers the new id and not the stored record, unlike the dataset and view routes
  // below, which answer the record itself.
  op("POST /ds/group", Ref("DataGroupSchema"), Ref("InsertedIDResult"));
  // PATCH and PUT share one record, which works because DataGroupSchema marks no key as required.
  // The description is the only thing here that tells a partial change from a replacement, so it
  // must stay on the PATCH entry.
  op("PATCH /ds/group/:id", Ref("DataGroupSchema"), Ref("StatusResult"), {}, "only the given keys change");
  op("PUT /ds/group/:id", Ref("DataGroupSchema"), Ref("StatusResult"));
  op("DELETE /ds/group/:id", none, Ref("StatusResult"));
  // The groups to delete are selected by the query parameter, with no body. Keys are compared as
  // whole text, so this entry and the one for ":id" stand side by side although "many" would also
  // fit the placeholder.
  op("DELETE /ds/group/many", none, Ref("StatusResult"), ListQuery());

  // The interface routes mirror the group routes one for one, with the same kinds of body, answer
  // and query. A change in the convention of one block usually concerns the other as well.
  op("GET /ds/interface", none, ArrayOf("DataInterfaceSchema"), ListQuery(), counted);
  op("GET /ds/interface/:id", none, Ref("DataInterfaceSchema"));
  op("POST /ds/interface", Ref("DataInterfaceSchema"), Ref("InsertedIDResult"));
  // As for groups, the full record is reused for a partial change, and DataInterfaceSchema has no
  // required keys that would contradict this.
  op("PATCH /ds/interface/:id", Ref("DataInterfaceSchema"), Ref("StatusResult"), {},
     "only the given keys change");
  op("PUT /ds/interface/:id", Ref("DataInterfaceSchema"), Ref("StatusResult"));
  op("DELETE /ds/interface/:id", none, Ref("StatusResult"));
  op("DELETE /ds/interface/many", none, Ref("StatusResult"), ListQuery());

  // Body and answer depend on the interface that is invoked, so there is no named record for them.
  // Each is a schema with only a description and no type, which accepts any JSON value; passing
  // `none` would instead say that there is no body or answer to describe. ojson::object states
  // that the single name and text pair is an object member.
  op("POST /ds/p/:key", ojson::object({{"description", "the interface's variables: any JSON value"}}),
     ojson::object(
         {{"description", "what the interface answers (an HTTP interface's upstream answer is relayed)"}}),
     {}, "invokes the data interface with this key");

  // The body counts only with mode=live; a request such as "?id=7" is complete without one. So
  // body_required is switched off on the entry that `op` has just stored. This relies on `op`
  // returning a reference: with a returned copy the assignment would be lost. Only the two preview
  // routes change this member.
  op("POST /ds/dataset/table/preview", Ref("DataQueryConfig"), Ref("DataPreview"),
     PreviewQuery("id of the saved dataset (without mode=live)"),
     "with mode=live the body is previewed, otherwise the saved dataset \"id\" (no body)")
      .body_required = false;
  // ListQuery() describes the full QueryOption, with limit, sort and the rest, while this route
  // uses just the filter. The description narrows it, and `counted` is left out because no total
  // is promised here.
  op("GET /ds/dataset/table", none, ArrayOf("DatasetTable"), ListQuery(), "only the query's filter is used");
  op("GET /ds/dataset/table/:id", none, Ref("DatasetTable"));
  // Needs no note about partial changes: unlike the group record, DatasetEditReq is a record of
  // its own for editing and carries that note in its definition.
  op("PATCH /ds/dataset/table/:id", Ref("DatasetEditReq"), Ref("DatasetTable"));
  op("POST /ds/dataset/table", Ref("DbDatasetCreateReq"), Ref("DatasetTable"));
  op("DELETE /ds/dataset/table/:id", none, Ref("DatasetTable"));
  // The path has no ":id", since the dataset's id travels inside the dump as table.id, next to the
  // fields that belong to it.
  op("PUT /ds/dataset/table", Ref("DatasetDump"), Ref("SuccessResult"), {},
     "imports a dataset with its fields; needs the migration password");
  op("GET /ds/dataset/field/list/:tableId", none, ArrayOf("DatasetField"));
  // The path names only the dataset, so each element of the array names its field by fieldId. The
  // answer is a count and not the changed fields.
  op("PATCH /ds/dataset/field/batch/:tableId", ArrayOf("FieldUpdateBasic"), Ref("CountResult"));
  op("POST /ds/dataset/field/reload/:tableId", none, ArrayOf("DatasetField"));
  // Creating and updating a custom field use different records: colIndex can be given only when
  // creating, and checked only when updating. A property added to one is not thereby offered by
  // the other.
  op("POST /ds/dataset/field/custom/:tableId", Ref("FieldCreateReq"), Ref("DatasetField"));
  op("PATCH /ds/dataset/field/custom/:tableId/:fid", Ref("FieldUpdateReq"), Ref("DatasetField"));
  op("DELETE /ds/dataset/field/custom/:tableId/:fid", none, Ref("DatasetField"));
  // The answer schema shows the form without `format`: an object with tableId and the embedded
  // schema. With format=standard the answer is the embedded schema alone, which only the
  // parameter's text can say, as an operation has room for one answer schema.
  op("GET /ds/dataset/jst/schema/:tableId", none, Ref("DatasetJSONSchema"),
     ojson::array({QueryParameter("format", "\"standard\": only the embedded JSON Schema")}));
  // The properties of a row are the columns of the dataset, which are not known when the
  // description is built. The answer is therefore an array of objects without listed properties,
  // written in place and not as a definition. The parameter is also called "query", but it holds a
  // table query and not a QueryOption, so ListQuery() would describe it wrongly.
  op("GET /ds/dataset/jst/data/:tableId", none,
     ojson::object({{"type", "array"}, {"items", ojson::object({{"type", "object"}})}}),
     ojson::array({QueryParameter("query", "table query over the dataset's columns as JSON text")}));

  // Follows the dataset preview in its parameters, answer record and optional body. In live mode
  // the body is the same record that creates a view, so a view can be previewed with exactly what
  // would later be saved.
  op("POST /ds/view/preview", Ref("ViewCreateReq"), Ref("DataPreview"),
     PreviewQuery("id of the saved view (without mode=live)"),
     "with mode=live the body is previewed, otherwise the saved view \"id\" (no body)")
      .body_required = false;
  // As with the dataset list, the text limits the general QueryOption to its filter.
  op("GET /ds/view", none, ArrayOf("DatasetView"), ListQuery(), "only the query's filter is used");
  // Both schemas are null on purpose: the route answers 200 without content, and the text says so
  // to a reader who would expect a DatasetView.
  op("GET /ds/view/:id", none, none, {}, "answers 200 with no body");
  // ViewUpdateReq has the properties of ViewCreateReq except datasetId, so the description does
  // not offer moving a view to another dataset.
  op("PATCH /ds/view/:id", Ref("ViewUpdateReq"), Ref("DatasetView"));
  op("POST /ds/view", Ref("ViewCreateReq"), Ref("DatasetView"));
  op("DELETE /ds/view/:id", none, Ref("DatasetView"));
}

}  // namespace ds::api
