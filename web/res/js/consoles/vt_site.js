// The site list of the crawler editing store, searched by name.
(function ($, BO) {
  'use strict';
  const dt = BO.table('#site-table', {
    url: '/service/vt/site',
    params: () => ({ identity: $.trim($('#site-identity').val()) }),
    searching: false,
    ordering: false,
    columns: [{ data: 'site' }, { data: 'domain' }, { data: 'area' }, { data: 'city' },
      { data: 'district' }, { data: 'site_type' }],
  });
  $('#site-search').on('submit', (e) => {
    e.preventDefault();
    dt.ajax.reload();
  });
})(jQuery, window.BO);
