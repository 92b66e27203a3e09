// The attachment repair page: local files and links sent in one request, a progress line per
// file, the outcome per attachment, and the list of past repairs.
(function (window, document) {
  'use strict';
  const BO = window.BO;
  const form = document.getElementById('up-form');
  const body = document.querySelector('#up-list tbody');
  const status = document.getElementById('up-status');
  const submit = document.getElementById('up-submit');
  const items = []; // {kind: 'file'|'url', name, file?, url?, state, row}

  const log = BO.table('#up-log', {
    url: '/service/vt/repair/upfile/record',
    order: [],
    columns: [
      { data: 'infoid', orderable: false },
      { data: 'value', orderable: false },
      { data: 'modifyuser', orderable: false },
      { data: 'createtime', orderable: false, render: (v, type) => (type === 'display' ? BO.esc(BO.date(v, true)) : v) },
    ],
  });

  function sizeText(bytes) {
    if (bytes == null) return '—';
    if (bytes < 1024) return bytes + ' B';
    if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
    return (bytes / 1024 / 1024).toFixed(1) + ' MB';
  }

  function setState(item, text, kind) {
    item.state.textContent = text;
    item.state.className = 'up-state small ' + (kind ? 'text-' + kind : 'text-muted');
  }

  function render() {
    body.replaceChildren();
    if (!items.length) {
      const tr = body.insertRow();
      tr.className = 'up-empty';
      const td = tr.insertCell();
      td.colSpan = 6;
      td.className = 'text-muted';
      td.textContent = '尚未选择附件。';
      return;
    }
    items.forEach((item, i) => {
      const tr = body.insertRow();
      tr.className = 'up-item';
      tr.insertCell().textContent = String(i + 1);
      tr.insertCell().textContent = item.name;
      const source = tr.insertCell();
      source.className = 'text-break small';
      source.textContent = item.kind === 'file' ? '本地文件' : item.url;
      tr.insertCell().textContent = item.kind === 'file' ? sizeText(item.file.size) : '—';
      const state = tr.insertCell();
      item.state = document.createElement('span');
      state.appendChild(item.state);
      setState(item, item.kind === 'file' ? '待上传' : '待下载');
      const remove = document.createElement('button');
      remove.type = 'button';
      remove.className = 'btn btn-sm btn-outline-secondary';
      remove.textContent = '移除';
      remove.addEventListener('click', () => {
        items.splice(items.indexOf(item), 1);
        render();
      });
      tr.insertCell().appendChild(remove);
    });
  }

  function taken(name) {
    return items.some((it) => it.kind === 'file' && it.name === name);
  }

  document.getElementById('up-files').addEventListener('change', (e) => {
    for (const file of e.target.files) {
      // The server finds uploaded files by name: two files of one name cannot go together.
      if (taken(file.name)) {
        BO.notify('已有同名文件：' + file.name, 'warning');
        continue;
      }
      items.push({ kind: 'file', name: file.name, file });
    }
    e.target.value = '';
    render();
  });

  document.getElementById('up-url-add').addEventListener('click', () => {
    const urlInput = document.getElementById('up-url');
    const nameInput = document.getElementById('up-url-name');
    const url = urlInput.value.trim();
    if (!/^https?:\/\/\S+$/i.test(url)) {
      BO.notify('请输入 http 或 https 链接', 'warning');
      return;
    }
    let name = nameInput.value.trim();
    if (!name) name = decodeURIComponent(url.split(/[?#]/)[0].split('/').pop() || '') || 'file';
    items.push({ kind: 'url', name, url });
    urlInput.value = '';
    nameInput.value = '';
    render();
  });

  // Upload progress of the request, spread over the local files in the order they are sent.
  function showProgress(loaded) {
    let offset = 0;
    for (const item of items) {
      if (item.kind !== 'file') continue;
      const size = item.file.size;
      const done = Math.max(0, Math.min(size, loaded - offset));
      const pct = size ? Math.round((done / size) * 100) : 100;
      setState(item, pct >= 100 ? '已发送，等待保存…' : '上传中 ' + pct + '%', pct >= 100 ? 'primary' : null);
      offset += size;
    }
  }

  function send(data) {
    return new Promise((resolve, reject) => {
      const xhr = new XMLHttpRequest();
      xhr.open('POST', '/service/vt/repair/upfile');
      xhr.setRequestHeader('Accept', 'application/json');
      xhr.responseType = 'text';
      xhr.upload.addEventListener('progress', (e) => showProgress(e.loaded));
      xhr.addEventListener('load', () => {
        if (xhr.responseURL && new URL(xhr.responseURL).pathname === '/') {
          window.location.assign('/');
          return reject(new Error('登录已过期，请重新登录'));
        }
        let reply = null;
        try {
          reply = xhr.responseText.trim() ? JSON.parse(xhr.responseText) : null;
        } catch (e) {
          return reject(new Error('服务器返回的内容无法识别'));
        }
        if (xhr.status !== 200) {
          return reject(new Error((reply && reply.msg) || '请求失败（' + xhr.status + '）'));
        }
        resolve(reply);
      });
      xhr.addEventListener('error', () => reject(new Error('网络连接失败，请检查网络后重试')));
      xhr.send(data);
    });
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const identity = document.getElementById('up-identity').value.trim();
    if (!identity) return BO.notify('请输入信息 ID 或公开链接', 'warning');
    if (!items.length) return BO.notify('请先选择文件或添加链接', 'warning');
    const cover = document.getElementById('up-cover').checked;
    if (cover && !(await BO.confirm('将用本次的 ' + items.length + ' 个附件替换该信息原有的全部附件，确定吗？', { danger: true }))) return;

    const data = new FormData();
    data.append('identity', identity);
    data.append('isCover', cover ? 'true' : 'false');
    data.append('files', JSON.stringify(items.map((it) => (it.kind === 'file'
      ? { filename: it.name } : { filename: it.name, org_url: it.url }))));
    for (const it of items) if (it.kind === 'file') data.append('file', it.file, it.name);
    items.forEach((it) => setState(it, it.kind === 'file' ? '上传中 0%' : '由服务器下载中…', 'primary'));
    submit.disabled = true;
    status.textContent = '处理中…';
    const p = BO.progress('附件上传中…');
    try {
      const reply = await send(data);
      if (BO.ok(reply)) {
        items.forEach((it) => setState(it, '已保存', 'success'));
        const waiting = BO.pendingText(reply);
        status.textContent = '附件已' + (cover ? '替换' : '追加') + '：' + items.length + ' 个' +
          (waiting ? '；' + waiting : '');
        BO.told(reply, { success: '附件修复成功' });
        log.ajax.reload();
      } else if (reply && Array.isArray(reply.files)) {
        // One result per file, in the order sent: saved, or why not.
        items.forEach((it, i) => {
          const r = reply.files[i];
          if (r && r.saved) setState(it, '已保存', 'success');
          else setState(it, '未保存：' + ((r && r.msg) || '未处理'), 'danger');
        });
        const saved = reply.saved > 0;
        status.textContent = saved || reply.msg.includes('信息未修改')
          ? reply.msg : reply.msg + '；信息未修改。';
        BO.notify(reply.msg, saved ? 'warning' : 'danger');
        if (saved) log.ajax.reload();
      } else {
        const msg = (reply && reply.msg) || '附件修复失败';
        items.forEach((it) => setState(it, '未保存：' + msg, 'danger'));
        status.textContent = msg.includes('信息未修改') ? msg : msg + '；信息未修改。';
        BO.notify(msg, 'danger');
      }
    } catch (err) {
      items.forEach((it) => setState(it, '未保存', 'danger'));
      status.textContent = err.message;
      BO.notify(err.message, 'danger');
    } finally {
      p.done();
      submit.disabled = false;
    }
  });
})(window, document);
