// The outbox page: waiting and failed steps by record, each with retry and discard.
(function ($, BO) {
  'use strict';

  const data = BO.pageData() || {};
  const groups = Array.isArray(data.groups) ? data.groups : [];
  const KINDS = {
    cache_purge: '清除缓存',
    index_delete: '删除索引',
    node_notice: '通知节点',
    object_put: '写入对象存储',
    history: '修改历史',
    upload: '上传服务',
    bloom: '判重登记',
    log_removal: '撤回修改记录',
  };
  const STATES = { waiting: '等待重试', failed: '已失败' };

  function time(ms) {
    return ms ? new Date(ms).toLocaleString('zh-CN', { hour12: false }) : '-';
  }

  const steps = groups.reduce((n, g) => n + g.steps.length, 0);
  $('#ob-summary').text(steps === 0 ? '没有待重试的步骤。'
    : `共 ${groups.length} 条记录、${steps} 个步骤` + (steps >= data.limit ? `（只列出前 ${data.limit} 个）` : '') + '。'
    + (data.lost ? ` 本进程启动以来有 ${data.lost} 个步骤未能写入队列（见日志）。` : ''));

  const $groups = $('#ob-groups');
  groups.forEach((group) => {
    const $tbody = $('<tbody>');
    group.steps.forEach((step) => {
      $tbody.append($('<tr>').append(
        $('<td>').text(KINDS[step.kind] || step.kind),
        $('<td>').append($('<span class="badge">')
          .addClass(step.state === 'failed' ? 'text-bg-danger' : 'text-bg-warning')
          .text(STATES[step.state] || step.state)),
        $('<td>').text(String(step.tries)),
        $('<td>').text(time(step.created)),
        $('<td>').text(step.state === 'waiting' ? time(step.next_try) : '-'),
        $('<td class="small text-break">').text(step.last_error),
        $('<td class="small font-monospace text-break">').text(step.payload),
        $('<td class="text-nowrap">').append(
          $('<button type="button" class="btn btn-sm btn-outline-primary me-1 ob-act">重试</button>')
            .attr('data-url', '/service/outbox/retry').attr('data-id', step.id),
          $('<button type="button" class="btn btn-sm btn-outline-danger ob-act">丢弃</button>')
            .attr('data-url', '/service/outbox/discard').attr('data-id', step.id))));
    });
    $groups.append($('<div class="mb-4">').append(
      $('<h2 class="h6">').append('记录 ', $('<span class="font-monospace">').text(group.record)),
      $('<table class="table table-sm table-striped align-middle">').append(
        $('<thead>').append($('<tr>').append(
          ['步骤', '状态', '已试次数', '产生时间', '下次重试', '最近错误', '内容', '操作']
            .map((h) => $('<th>').text(h)))),
        $tbody)));
  });

  $groups.on('click', '.ob-act', async function () {
    const url = $(this).attr('data-url');
    const discard = url.endsWith('/discard');
    if (discard && !(await BO.confirm('丢弃后该步骤不再执行，确定丢弃？', { danger: true, ok: '丢弃' }))) return;
    let reply;
    try {
      reply = await BO.post(url, { id: $(this).attr('data-id') });
    } catch (err) {
      BO.notify(err.message, 'danger');
      return;
    }
    if (!BO.ok(reply)) {
      BO.notify((reply && reply.msg) || '操作失败', 'danger');
      return;
    }
    window.location.reload();
  });
})(jQuery, window.BO);
