// The one factory of backend clients.
#include "tarv/tarv.hpp"

namespace {

tarv::Globals g;

// Url and key must be str; role key and schema may be str or None.
py::object supa_client(const tarv::Args &a) {
    py::str supabase_url = tarv::check_str(a["supabase_url"], "supabase_url");
    py::str supabase_key = tarv::check_str(a["supabase_key"], "supabase_key");
    py::object role_key = tarv::check_optional_str(a["role_key"], "role_key");
    py::object schema = tarv::check_optional_str(a["schema"], "schema");

    py::object options = g["SyncClientOptions"]();
    // An omitted schema takes the module's `SCHEMA_NAME` as it stands at call time, so a replaced
    // value is used.
    options.attr("schema") = schema.is_none() ? g["SCHEMA_NAME"] : schema;
    options.attr("auto_refresh_token") = false;
    // With a role key, the options carry an `Authorization: Bearer <role key>` header, e.g. role
    // key "k" gives "Bearer k".
    if (!role_key.is_none()) {
        py::dict headers;
        headers["Authorization"] = py::str("Bearer ") + role_key;
        options.attr("headers") = headers;
    }

    py::object client = g["create_client"](supabase_url, supabase_key, options);
    // The postgrest session exists only once the client is made, so its headers get the same
    // bearer value afterwards, under lower-case "authorization".
    if (!role_key.is_none()) {
        client.attr("postgrest").attr("session").attr("headers")["authorization"] = py::str("Bearer ") + role_key;
    }
    return client;
}

}  // namespace

PYBIND11_MODULE(supabase, m) {
    g.bind(m);
    tarv::import_into(g, "supabase", "create_client", "create_client");
    tarv::import_into(g, "supabase", "Client", "Client");
    tarv::import_into(g, "supabase.lib.client_options", "SyncClientOptions", "SyncClientOptions");

    g.set("SCHEMA_NAME", py::str("vantle"));

    g.set("supa_client",
          tarv::function(g.module_name(), "supa_client", "supabase_url, supabase_key, role_key=None, schema=None",
                         supa_client, "Make a backend client on a schema, authorised by the role key."));
}
