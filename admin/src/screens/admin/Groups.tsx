// Groups: the list, creation, and one group's dialog with name, description, release for SCIM,
// manual memberships (optionally until a date) and deletion.
import { useState } from 'preact/hooks';
import { api } from '../../api';
import { dateTime, t } from '../../i18n';
import { href, navigate, route } from '../../router';
import { FolderRules } from '../rights/FolderRules';
import { GroupRights } from '../rights/GroupRights';
import type { Group, GroupDetail } from '../../types';
import { type Tab, TabList } from '../../ui/tabs';
import {
  Alert,
  Badge,
  Button,
  CheckField,
  Confirm,
  Dialog,
  Empty,
  FormAlert,
  formError,
  ListPage,
  Loading,
  Saved,
  SelectField,
  TextField,
  useFormGuard,
  useLoad,
  useSubmit,
} from '../../ui/ui';

function CreateGroup({ onClose, onCreated }: { onClose: () => void; onCreated: (g: Group) => void }) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const { busy, error, run } = useSubmit(['name', 'description']);
  useFormGuard(t('groups.create'), [name, description], ['', '']);
  return (
    <Dialog title={t('groups.create')} onClose={onClose}>
      <form
        class="form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void run(async () => onCreated(await api.createGroup(name, description)));
        }}
      >
        <FormAlert error={error} />
        <TextField label={t('groups.name')} name="name" value={name} onValue={setName} error={error} maxLength={80} required autoFocus />
        <TextField label={t('groups.description')} name="description" value={description} onValue={setDescription} error={error} maxLength={500} />
        <div class="row row-end">
          <Button onClick={onClose}>{t('common.cancel')}</Button>
          <Button kind="primary" type="submit" busy={busy}>
            {t('groups.createSubmit')}
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function AddMember({ d, onDone }: { d: GroupDetail; onDone: (d: GroupDetail) => void }) {
  const users = useLoad(() => api.users());
  const [userId, setUserId] = useState('');
  const [until, setUntil] = useState('');
  useFormGuard(t('groups.addMember'), [userId, until], ['', '']);
  const { busy, error, setError, run } = useSubmit(['user', 'expires_at']);
  const manual = new Set(d.members.filter((m) => m.origin === 'manual').map((m) => m.user_id));
  const options: [string, string][] = [['', t('groups.pickUser')]];
  for (const u of users.data ?? []) if (!manual.has(u.id)) options.push([String(u.id), u.display_name ? `${u.display_name} (${u.username})` : u.username]);
  return (
    <form
      class="form form-grid-add"
      noValidate
      onSubmit={async (e) => {
        e.preventDefault();
        if (!userId) {
          setError({ field: 'user', text: t('groups.pickUserFirst') });
          return;
        }
        await run(async () => {
          const expires = until ? Math.floor(new Date(until).getTime() / 1000) : undefined;
          onDone(await api.addMember(d.group.id, Number(userId), expires));
          setUserId('');
          setUntil('');
        });
      }}
    >
      <FormAlert error={error} />
      <SelectField label={t('groups.member')} name="user" value={userId} onValue={setUserId} options={options} error={error} />
      <TextField
        label={t('groups.until')}
        name="expires_at"
        type="datetime-local"
        value={until}
        onValue={setUntil}
        error={error}
        hint={t('groups.untilHint')}
      />
      <div class="row">
        <Button kind="primary" type="submit" icon="plus" busy={busy}>
          {t('groups.addMember')}
        </Button>
      </div>
    </form>
  );
}

const detailsOf = (g: Group) => ({ name: g.name, description: g.description, scim_allowed: g.scim_allowed });

function GroupDialog({ id, onClose, onChanged }: { id: number; onClose: () => void; onChanged: () => void }) {
  const { data: d, error: loadError, setData } = useLoad(() => api.group(id), [id]);
  const [v, setV] = useState<{ name: string; description: string; scim_allowed: boolean } | null>(null);
  const { busy, error, run } = useSubmit(['name', 'description']);
  const [memberError, setMemberError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [deleting, setDeleting] = useState(false);
  if (d && !v) setV(detailsOf(d.group));
  useFormGuard(d ? d.group.name : t('groups.group'), v, d && v && detailsOf(d.group));
  const now = Date.now() / 1000;
  const tab = route.value.parts[3] === 'rights' ? 'rights' : route.value.parts[3] === 'folders' ? 'folders' : 'details';
  const tabs: Tab[] = [
    { name: 'details', path: `/admin/groups/${id}`, label: t('groups.tabDetails') },
    { name: 'rights', path: `/admin/groups/${id}/rights`, label: t('groups.tabRights') },
    { name: 'folders', path: `/admin/groups/${id}/folders`, label: t('groups.tabFolders') },
  ];
  const tabId = (name: string) => `group-${id}-tab-${name}`;

  return (
    <Dialog title={d ? d.group.name : t('groups.group')} onClose={onClose} wide>
      {loadError && <Alert kind="error">{loadError}</Alert>}
      {d && <TabList label={t('groups.tabs')} tabs={tabs} current={tab} idOf={tabId} />}
      {d && tab !== 'details' ? (
        <div role="tabpanel" id={tabId('panel')} aria-labelledby={tabId(tab)}>
          {tab === 'rights' ? <GroupRights groupId={id} /> : <FolderRules key={'f' + id} groupId={id} />}
        </div>
      ) : !d || !v ? (
        !loadError && <Loading />
      ) : (
        <div class="stack" role="tabpanel" id={tabId('panel')} aria-labelledby={tabId('details')}>
          <form
            class="form"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              setSaved(false);
              void run(async () => {
                const g = await api.updateGroup(id, v);
                setData({ ...d, group: g });
                setSaved(true);
                onChanged();
              });
            }}
          >
            <FormAlert error={error} />
            <TextField label={t('groups.name')} name="name" value={v.name} onValue={(x) => setV({ ...v, name: x })} error={error} maxLength={80} />
            <TextField
              label={t('groups.description')}
              name="description"
              value={v.description}
              onValue={(x) => setV({ ...v, description: x })}
              error={error}
              maxLength={500}
            />
            <CheckField
              label={t('groups.scimAllowed')}
              name="scim_allowed"
              checked={v.scim_allowed}
              onValue={(x) => setV({ ...v, scim_allowed: x })}
              hint={t('groups.scimHint')}
            />
            <div class="row">
              <Button kind="primary" type="submit" busy={busy}>
                {t('common.save')}
              </Button>
              <Saved show={saved} />
            </div>
          </form>
          <div>
            <h3 class="section-title">{t('groups.members')}</h3>
            {memberError && <Alert kind="error">{memberError}</Alert>}
            {d.members.length === 0 ? (
              <Empty>{t('groups.noMembers')}</Empty>
            ) : (
              <div class="table-wrap">
                <table class="table">
                  <thead>
                    <tr>
                      <th>{t('groups.member')}</th>
                      <th class="hide-sm">{t('groups.origin')}</th>
                      <th>{t('groups.until')}</th>
                      <th>
                        <span class="sr-only">{t('common.actions')}</span>
                      </th>
                    </tr>
                  </thead>
                  <tbody>
                    {d.members.map((m) => {
                      const expired = m.expires_at !== null && m.expires_at <= now;
                      return (
                        <tr key={m.user_id + m.origin} class={expired ? 'row-muted' : undefined}>
                          <td>
                            <strong>{m.display_name || m.username}</strong>
                            {m.display_name && <span class="muted"> {m.username}</span>}
                          </td>
                          <td class="hide-sm">
                            <Badge>{t('groups.origin_' + m.origin)}</Badge>
                          </td>
                          <td>
                            {m.expires_at === null ? <span class="muted">{t('groups.noExpiry')}</span> : dateTime(m.expires_at)}
                            {expired && (
                              <>
                                {' '}
                                <Badge kind="warning">{t('groups.expired')}</Badge>
                              </>
                            )}
                          </td>
                          <td class="cell-actions">
                            <Button
                              small
                              kind="ghost"
                              icon="x"
                              aria-label={t('groups.removeMember', { name: m.username })}
                              title={m.origin !== 'manual' ? t('groups.notManual') : t('groups.removeMember', { name: m.username })}
                              disabled={m.origin !== 'manual'}
                              onClick={async () => {
                                setMemberError(null);
                                try {
                                  setData(await api.removeMember(id, m.user_id));
                                  onChanged();
                                } catch (err) {
                                  setMemberError(formError(err).text);
                                }
                              }}
                            />
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
            )}
            <AddMember
              d={d}
              onDone={(nd) => {
                setData(nd);
                onChanged();
              }}
            />
          </div>
          <div class="danger-zone">
            <Button kind="danger" icon="x" onClick={() => setDeleting(true)}>
              {t('groups.delete')}
            </Button>
          </div>
        </div>
      )}
      {d && deleting && (
        <Confirm
          title={t('groups.delete')}
          text={t('groups.deleteText', { name: d.group.name, count: d.members.length })}
          confirm={t('groups.deleteConfirm')}
          danger
          onConfirm={async () => {
            await api.deleteGroup(id);
            onChanged();
            onClose();
          }}
          onClose={() => setDeleting(false)}
        />
      )}
    </Dialog>
  );
}

export function Groups({ selected }: { selected?: number }) {
  const { data, error, loading, reload } = useLoad(() => api.groups());
  const [creating, setCreating] = useState(false);
  return (
    <ListPage
      title={t('groups.title')}
      subtitle={t('groups.intro')}
      createLabel={t('groups.create')}
      onCreate={() => setCreating(true)}
      error={error}
      loading={loading && !data}
      empty={data && data.length > 0 ? null : error ? '' : t('groups.none')}
    >
      {data && (
        <div class="table-wrap">
          <table class="table">
            <thead>
              <tr>
                <th>{t('groups.name')}</th>
                <th class="hide-sm">{t('groups.description')}</th>
                <th>{t('groups.members')}</th>
                <th class="hide-sm">SCIM</th>
              </tr>
            </thead>
            <tbody>
              {data.map((g) => (
                <tr key={g.id}>
                  <td>
                    <a class="row-link" href={href('/admin/groups/' + g.id)}>
                      <strong>{g.name}</strong>
                    </a>
                  </td>
                  <td class="hide-sm">{g.description || <span class="muted">—</span>}</td>
                  <td>{g.member_count}</td>
                  <td class="hide-sm">{g.scim_allowed ? t('groups.released') : <span class="muted">—</span>}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {creating && (
        <CreateGroup
          onClose={() => setCreating(false)}
          onCreated={(g) => {
            setCreating(false);
            void reload();
            navigate('/admin/groups/' + g.id);
          }}
        />
      )}
      {selected !== undefined && !Number.isNaN(selected) && (
        <GroupDialog key={selected} id={selected} onClose={() => navigate('/admin/groups')} onChanged={() => void reload()} />
      )}
    </ListPage>
  );
}
