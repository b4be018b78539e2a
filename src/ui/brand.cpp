/*
 * Turns an image reference such as "redis:7" into a logo by two binary searches over tables fixed
 * at compile time. The reference is first cut down to a bare name, which the alias table maps to a
 * logo key; the logo table then gives that key's colour and path. Both searches need their table
 * in strict byte order, and the build stops if either is out of order. Nothing here allocates or
 * changes state, so calls may come from several threads at once. A miss in either table gives an
 * empty result.
 */
#include "ui/brand.hpp"

#include <algorithm>
#include <array>

namespace zarv::ui {
namespace {

// `name` is the key that an alias row's `logo` refers to; the other two fields are handed out as
// the Brand.
struct Logo {
    std::string_view name, colour, path;
};
// Several images may share one logo: "loki", "tempo" and "grafana" all lead to "grafana".
struct Alias {
    std::string_view image, logo;
};

// The included rows must be in ascending order of `name`, with no name twice.
constexpr Logo LOGOS[] = {
#include "ui/brand_logos.inc"
};

// Add a row at its place in byte order, where digits and '-' come before letters: "k3s" stands
// before "kafka" and "r-base" before "rabbitmq". The `logo` text is not checked against LOGOS at
// build time; a key that is absent there compiles and simply yields no logo.
constexpr Alias ALIASES[] = {
    {"airflow", "apacheairflow"},
    {"alertmanager", "prometheus"},
    {"almalinux", "almalinux"},
    {"alpine", "alpinelinux"},
    {"amazoncorretto", "openjdk"},
    {"arangodb", "arangodb"},
    {"archlinux", "archlinux"},
    {"aspnet", "dotnet"},
    {"bun", "bun"},
    {"caddy", "caddy"},
    {"centos", "centos"},
    {"clickhouse", "clickhouse"},
    {"clojure", "clojure"},
    {"cockroach", "cockroachlabs"},
    {"consul", "consul"},
    {"couchbase", "couchbase"},
    {"couchdb", "apachecouchdb"},
    {"debian", "debian"},
    {"deno", "deno"},
    {"dind", "docker"},
    {"directus", "directus"},
    {"discourse", "discourse"},
    {"distroless", "google"},
    {"docker", "docker"},
    {"dotnet", "dotnet"},
    {"drupal", "drupal"},
    {"eclipse-temurin", "eclipseadoptium"},
    {"elasticsearch", "elasticsearch"},
    {"elixir", "elixir"},
    {"envoy", "envoyproxy"},
    {"erlang", "erlang"},
    {"etcd", "etcd"},
    {"fedora", "fedora"},
    {"fluent-bit", "fluentbit"},
    {"fluentd", "fluentd"},
    {"gentoo", "gentoo"},
    {"ghost", "ghost"},
    {"gitea", "gitea"},
    {"gitlab-ce", "gitlab"},
    {"gitlab-runner", "gitlab"},
    {"golang", "go"},
    {"gradle", "gradle"},
    {"grafana", "grafana"},
    {"harbor", "harbor"},
    {"haskell", "haskell"},
    {"home-assistant", "homeassistant"},
    {"homeassistant", "homeassistant"},
    {"httpd", "apache"},
    {"influxdb", "influxdb"},
    {"jellyfin", "jellyfin"},
    {"jenkins", "jenkins"},
    {"jetty", "eclipsejetty"},
    {"joomla", "joomla"},
    {"julia", "julia"},
    {"jupyter", "jupyter"},
    {"k3s", "k3s"},
    {"kafka", "apachekafka"},
    {"keycloak", "keycloak"},
    {"kibana", "kibana"},
    {"kindest", "kubernetes"},
    {"kong", "kong"},
    {"kotlin", "kotlin"},
    {"kubectl", "kubernetes"},
    {"logstash", "logstash"},
    {"loki", "grafana"},
    {"mariadb", "mariadb"},
    {"matomo", "matomo"},
    {"mattermost", "mattermost"},
    {"meilisearch", "meilisearch"},
    {"metabase", "metabase"},
    {"minio", "minio"},
    {"mongo", "mongodb"},
    {"mongodb", "mongodb"},
    {"mosquitto", "eclipsemosquitto"},
    {"mysql", "mysql"},
    {"n8n", "n8n"},
    {"nats", "natsdotio"},
    {"neo4j", "neo4j"},
    {"nextcloud", "nextcloud"},
    {"nexus3", "sonatype"},
    {"nginx", "nginx"},
    {"nginx-unprivileged", "nginx"},
    {"nixos", "nixos"},
    {"node", "nodedotjs"},
    {"node-exporter", "prometheus"},
    {"nomad", "nomad"},
    {"odoo", "odoo"},
    {"ollama", "ollama"},
    {"openjdk", "openjdk"},
    {"opensearch", "opensearch"},
    {"opensuse", "opensuse"},
    {"opentelemetry-collector", "opentelemetry"},
    {"otel", "opentelemetry"},
    {"perl", "perl"},
    {"pgadmin4", "postgresql"},
    {"php", "php"},
    {"phpmyadmin", "phpmyadmin"},
    {"pihole", "pihole"},
    {"plex", "plex"},
    {"portainer", "portainer"},
    {"postgis", "postgresql"},
    {"postgres", "postgresql"},
    {"prometheus", "prometheus"},
    {"pulsar", "apachepulsar"},
    {"python", "python"},
    {"pytorch", "pytorch"},
    {"qdrant", "qdrant"},
    {"r-base", "r"},
    {"rabbitmq", "rabbitmq"},
    {"redis", "redis"},
    {"redis-stack", "redis"},
    {"redmine", "redmine"},
    {"registry", "docker"},
    {"rocket.chat", "rocketdotchat"},
    {"rockylinux", "rockylinux"},
    {"ruby", "ruby"},
    {"rust", "rust"},
    {"scala", "scala"},
    {"sentry", "sentry"},
    {"solr", "apachesolr"},
    {"sonarqube", "sonarqubeserver"},
    {"spark", "apachespark"},
    {"sqlite", "sqlite"},
    {"strapi", "strapi"},
    {"supabase", "supabase"},
    {"superset", "apachesuperset"},
    {"surrealdb", "surrealdb"},
    {"swagger-ui", "swagger"},
    {"swift", "swift"},
    {"telegraf", "influxdb"},
    {"tempo", "grafana"},
    {"tensorflow", "tensorflow"},
    {"terraform", "terraform"},
    {"timescaledb", "timescale"},
    {"tomcat", "apachetomcat"},
    {"traefik", "traefikproxy"},
    {"ubuntu", "ubuntu"},
    {"uptime-kuma", "uptimekuma"},
    {"vault", "vault"},
    {"vaultwarden", "vaultwarden"},
    {"wordpress", "wordpress"},
};

// The comparison is strict, so two equal neighbours fail as well as two in the wrong order.
// Duplicate keys would make the binary search reach just the first of them.
template <class Row, std::size_t N>
constexpr bool sorted(const Row (&rows)[N], auto key) {
    for (std::size_t i = 1; i < N; ++i)
        if (!(key(rows[i - 1]) < key(rows[i]))) return false;
    return true;
}
static_assert(sorted(LOGOS, [](const Logo& l) { return l.name; }));
static_assert(sorted(ALIASES, [](const Alias& a) { return a.image; }));

// The lower bound is the first row not less than `name`, which need not be a match: "nod" lands on
// "node". Hence the equality test, after the test for the end. The match is exact in case, so
// "Redis" finds nothing.
const Alias* find_alias(std::string_view name) {
    auto it = std::lower_bound(std::begin(ALIASES), std::end(ALIASES), name,
                               [](const Alias& a, std::string_view n) { return a.image < n; });
    return it != std::end(ALIASES) && it->image == name ? it : nullptr;
}

}  // namespace

std::optional<Brand> brand(std::string_view ref) {
    // The digest has to go before the tag is looked for, because it holds a colon too: in
    // "redis:7@sha256:ab" the last colon belongs to the digest. Without an '@', find gives npos
    // and the whole text stays.
    ref = ref.substr(0, ref.find('@'));
    // A colon starts a tag only if no slash follows it. In "localhost:5000/redis" the colon
    // belongs to the registry's port and is kept; in "localhost:5000/redis:7" the last one is cut
    // off.
    if (auto colon = ref.rfind(':'); colon != std::string_view::npos && ref.find('/', colon) == std::string_view::npos)
        ref = ref.substr(0, colon);
    const Alias* alias = find_alias(ref);
    if (!alias) {
        // The registry and namespace are dropped for the second try, so
        // "localhost:5000/team/redis" becomes "redis" and shows the same logo as the plain name.
        auto slash = ref.rfind('/');
        alias = find_alias(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
    }
    if (!alias) return std::nullopt;
    auto it = std::lower_bound(std::begin(LOGOS), std::end(LOGOS), alias->logo,
                               [](const Logo& l, std::string_view n) { return l.name < n; });
    if (it == std::end(LOGOS) || it->name != alias->logo) return std::nullopt;
    // The views point into the constant tables, not into `ref`, so they stay valid after the
    // caller's string is gone.
    return Brand{it->colour, it->path};
}

}  // namespace zarv::ui
