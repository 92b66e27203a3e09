package backoffice.opensearch;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collection;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

import org.apache.logging.log4j.LogManager;
import org.apache.logging.log4j.Logger;
import org.apache.logging.log4j.core.LoggerContext;
import org.apache.logging.log4j.core.config.Configurator;
import org.opensearch.core.action.ActionListener;
import org.opensearch.action.admin.cluster.settings.ClusterUpdateSettingsResponse;
import org.opensearch.analysis.common.CommonAnalysisPlugin;
import org.opensearch.cluster.ClusterChangedEvent;
import org.opensearch.cluster.ClusterStateListener;
import org.opensearch.cluster.metadata.Metadata;
import org.opensearch.cluster.service.ClusterService;
import org.opensearch.common.logging.LogConfigurator;
import org.opensearch.common.settings.Settings;
import org.opensearch.env.Environment;
import org.opensearch.index.reindex.ReindexPlugin;
import org.opensearch.node.InternalSettingsPreparer;
import org.opensearch.node.Node;
import org.opensearch.painless.PainlessPlugin;
import org.opensearch.plugins.Plugin;
import org.opensearch.transport.Netty4Plugin;

/**
 * Single-node OpenSearch for local tests: the modules the server relies on are
 * loaded as classpath plugins instead of from a distribution's modules/ dir.
 *
 * Usage: Launcher HOME_DIR HTTP_PORT TRANSPORT_PORT
 */
public final class Launcher {

    static final String NAME = "backoffice-test";

    static final List<Class<? extends Plugin>> PLUGINS = List.of(
        Netty4Plugin.class,
        ReindexPlugin.class, // _delete_by_query, _update_by_query
        PainlessPlugin.class, // scripted updates
        CommonAnalysisPlugin.class // standard analyzers/filters beyond the core ones
    );

    // Console for whoever runs us, a file under HOME/logs for later reading.
    // Deprecations are routed to the HTTP response headers, as the stock node does.
    static final String LOG4J2 = String.join("\n",
        "status = error",
        "appender.console.type = Console",
        "appender.console.name = console",
        "appender.console.layout.type = PatternLayout",
        "appender.console.layout.pattern = [%d{ISO8601}][%-5p][%-25c{1.}] [%node_name]%marker %m%n",
        "appender.file.type = File",
        "appender.file.name = file",
        "appender.file.fileName = ${sys:opensearch.logs.base_path}${sys:file.separator}${sys:opensearch.logs.cluster_name}.log",
        "appender.file.layout.type = PatternLayout",
        "appender.file.layout.pattern = [%d{ISO8601}][%-5p][%-25c{1.}] [%node_name]%marker %m%n",
        "appender.header_warning.type = HeaderWarningAppender",
        "appender.header_warning.name = header_warning",
        "rootLogger.level = info",
        "rootLogger.appenderRef.console.ref = console",
        "rootLogger.appenderRef.file.ref = file",
        "logger.deprecation.name = org.opensearch.deprecation",
        "logger.deprecation.level = info",
        "logger.deprecation.appenderRef.header_warning.ref = header_warning",
        "logger.deprecation.appenderRef.file.ref = file",
        "logger.deprecation.additivity = false",
        "");

    static final class TestNode extends Node {
        TestNode(Environment env, Collection<Class<? extends Plugin>> plugins) {
            super(env, plugins, true);
        }
    }

    /**
     * A single node cannot host replicas, so indexes created with the default of
     * one replica stay yellow. The default is a cluster-level setting read from
     * the cluster state, not from node settings, so it is requested as soon as
     * this node is elected, before start() opens the HTTP port; the update also
     * outranks index creation in the cluster-manager queue.
     */
    static final class ZeroReplicasByDefault implements ClusterStateListener {
        private final Node node;
        private final ClusterService clusterService;
        private final Logger log;

        ZeroReplicasByDefault(Node node, ClusterService clusterService, Logger log) {
            this.node = node;
            this.clusterService = clusterService;
            this.log = log;
        }

        @Override
        public void clusterChanged(ClusterChangedEvent event) {
            if (!event.localNodeClusterManager()) {
                return;
            }
            clusterService.removeListener(this);
            // set even when an earlier run on the same data did: at election the
            // persisted cluster settings are not necessarily recovered yet
            node.client().admin().cluster().prepareUpdateSettings()
                .setPersistentSettings(Settings.builder().put(Metadata.DEFAULT_REPLICA_COUNT_SETTING.getKey(), 0))
                .execute(new ActionListener<ClusterUpdateSettingsResponse>() {
                    @Override
                    public void onResponse(ClusterUpdateSettingsResponse r) {
                        log.info("new indexes default to 0 replicas");
                    }

                    @Override
                    public void onFailure(Exception e) {
                        log.warn("could not default new indexes to 0 replicas", e);
                    }
                });
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 3) {
            System.err.println("usage: Launcher HOME_DIR HTTP_PORT TRANSPORT_PORT");
            System.exit(2);
        }
        Path home = Path.of(args[0]).toAbsolutePath().normalize();
        int httpPort = Integer.parseInt(args[1]);
        int transportPort = Integer.parseInt(args[2]);

        Path config = home.resolve("config");
        Files.createDirectories(config);
        Files.createDirectories(home.resolve("data"));
        Files.createDirectories(home.resolve("logs"));
        Files.writeString(config.resolve("log4j2.properties"), LOG4J2, StandardCharsets.UTF_8);

        Settings settings = Settings.builder()
            .put("path.home", home.toString())
            .put("path.data", home.resolve("data").toString())
            .put("path.logs", home.resolve("logs").toString())
            .put("cluster.name", NAME)
            .put("node.name", NAME)
            .put("discovery.type", "single-node")
            .put("network.host", "127.0.0.1")
            .put("http.port", httpPort)
            .put("transport.port", transportPort)
            // test disks fill up with unrelated junk; never flip indexes read-only
            .put("cluster.routing.allocation.disk.threshold_enabled", false)
            .build();

        Environment env = InternalSettingsPreparer.prepareEnvironment(settings, Map.of(), config, () -> NAME);

        LogConfigurator.registerErrorListener();
        LogConfigurator.setNodeName(NAME);
        LogConfigurator.configure(env);
        Logger log = LogManager.getLogger(Launcher.class);

        Node node = new TestNode(env, PLUGINS);
        CountDownLatch stopped = new CountDownLatch(1);
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            try {
                log.info("stopping");
                node.close();
                if (!node.awaitClose(20, TimeUnit.SECONDS)) {
                    log.warn("node did not close within 20s");
                }
            } catch (IOException | InterruptedException e) {
                log.error("error while stopping", e);
            } finally {
                // log4j's own hook is disabled so that the lines above still get written
                Configurator.shutdown((LoggerContext) LogManager.getContext(false));
                stopped.countDown();
            }
        }, "opensearch-shutdown"));

        ClusterService clusterService = node.injector().getInstance(ClusterService.class);
        clusterService.addListener(new ZeroReplicasByDefault(node, clusterService, log));

        try {
            node.start();
        } catch (Exception e) {
            log.error("node failed to start", e);
            System.exit(1);
        }
        log.info("ready: http://127.0.0.1:{}/", httpPort);
        // node threads are daemons; something must keep the JVM alive until stopped
        stopped.await();
    }
}
